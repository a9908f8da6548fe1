// Streams generated data through the gzip compressor (level 1), the gzip
// decompressor and SHA-256, and prints the throughput of each pass and the
// peak resident memory. The data is made on the fly and never held whole, so
// the peak memory shows what the streams themselves use.
//
//   bench_compression [size in MiB, default 1024]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/core.h>

#include "platform/io.h"
#include "quarrystack/compression/gzip.h"
#include "quarrystack/image/hash.h"

namespace {

namespace io = platform::io;
namespace gzip = quarrystack::compression::gzip;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr uint64_t kBlock = 1 << 20;
constexpr long kMemoryLimitMiB = 32;

// Mixed data in 1 MiB blocks: one random block in four, the others text-like
// runs of words and a sparse numeric table, like a packaged application. The
// two compressible block patterns (1 MiB each) are made once; random blocks
// are generated as they are read.
class Generator final : public io::ReadCloser {
 public:
  explicit Generator(uint64_t size) : size_(size), words_(kBlock, '\0'), table_(kBlock, '\0') {
    static constexpr std::array<std::string_view, 12> kWords = {
        "Engine ", "Content ", "Binaries ", "Linux ", "Shader ", "Cache ",
        "pak ",    "utoc ",    "ucas ",     "\n",     "Plugins ", "Config "};
    for (size_t i = 0; i < kBlock;) {
      std::string_view w = kWords[Next() % kWords.size()];
      for (size_t k = 0; k < w.size() && i < kBlock; ++k) words_[i++] = w[k];
    }
    for (size_t i = 0; i < kBlock; ++i) table_[i] = (i % 16 < 4) ? static_cast<char>(Next() % 64) : '\0';
  }

  platform::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    if (pos_ == size_) return platform::Unexpected(io::ErrEOF);
    uint64_t in_block = pos_ % kBlock;
    size_t n = static_cast<size_t>(std::min<uint64_t>({buf.size(), size_ - pos_, kBlock - in_block}));
    switch ((pos_ / kBlock) % 4) {
      case 0:
        Random(buf.first(n));
        break;
      case 3:
        std::memcpy(buf.data(), table_.data() + in_block, n);
        break;
      default:
        std::memcpy(buf.data(), words_.data() + in_block, n);
    }
    pos_ += n;
    return n;
  }
  platform::Status Close() override { return platform::Ok(); }

 private:
  uint64_t Next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  void Random(std::span<char> out) {
    size_t i = 0;
    for (; i + 8 <= out.size(); i += 8) {
      uint64_t v = Next();
      std::memcpy(out.data() + i, &v, 8);
    }
    for (; i < out.size(); ++i) out[i] = static_cast<char>(Next());
  }

  uint64_t size_;
  uint64_t pos_ = 0;
  uint64_t s_ = 0x9E3779B97F4A7C15ULL;
  std::string words_, table_;
};

// A file opened for reading with read(2).
class FileReader final : public io::ReadCloser {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { FileReader::Close().IgnoreError(); }
  platform::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return platform::Unexpected(platform::Errorf("read: {}", std::strerror(errno)));
    if (n == 0) return platform::Unexpected(io::ErrEOF);
    return static_cast<size_t>(n);
  }
  platform::Status Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return platform::Ok();
  }

 private:
  int fd_;
};

// Writes to a file descriptor with write(2), counting bytes.
class FileWriter final : public io::Writer {
 public:
  explicit FileWriter(int fd) : fd_(fd) {}
  platform::Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) return platform::Unexpected(platform::Errorf("write: {}", std::strerror(errno)));
      data.remove_prefix(static_cast<size_t>(n));
      written += static_cast<uint64_t>(n);
    }
    return platform::Ok();
  }
  uint64_t written = 0;

 private:
  int fd_;
};

class CountingWriter final : public io::Writer {
 public:
  platform::Status Write(std::string_view data) override {
    n += data.size();
    return platform::Ok();
  }
  uint64_t n = 0;
};

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);  // all threads, the compressing worker included
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

long PeakMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;  // KiB on Linux
}

using Clock = std::chrono::steady_clock;

// When a pass started, in wall-clock and CPU time.
struct Start {
  Clock::time_point wall = Clock::now();
  double cpu = CpuSeconds();
};

void Report(const char* pass, uint64_t bytes, const Start& start, const std::string& extra = "") {
  double wall = std::chrono::duration<double>(Clock::now() - start.wall).count();
  double cpu = CpuSeconds() - start.cpu;
  fmt::print("{:<24} {:>6.0f} MiB  wall {:>6.2f} s {:>7.1f} MiB/s  cpu {:>6.2f} s {:>7.1f} MiB/s  peak RSS {:>2} MiB{}\n",
             pass, bytes / kMiB, wall, bytes / kMiB / wall, cpu, bytes / kMiB / cpu, PeakMiB(), extra);
}

int Fail(const platform::Error& e) {
  fmt::print(stderr, "bench_compression: {}\n", e.Message());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * kBlock;
  fmt::print("data: {} MiB mixed (1/4 random, 3/4 compressible), generated on the fly\n", size / kBlock);

  {
    Generator gen(size);
    CountingWriter sink;
    Start start;
    if (auto n = io::Copy(sink, gen); !n) return Fail(n.error());
    Report("generate only", size, start);
  }

  const char* tmpdir = std::getenv("TMPDIR");
  std::string path = std::string(tmpdir ? tmpdir : "/tmp") + "/bench-compression-XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) return Fail(platform::Errorf("mkstemp: {}", std::strerror(errno)));
  ::unlink(path.c_str());  // the descriptor keeps the file until the end

  uint64_t compressed = 0;
  {
    auto stream = gzip::ReadCloserLevel(std::make_unique<Generator>(size), 1);
    FileWriter out(fd);
    Start start;
    auto n = io::Copy(out, *stream);
    stream->Close().IgnoreError();
    if (!n) return Fail(n.error());
    compressed = out.written;
    Report("gzip level 1 compress", size, start,
           fmt::format("  ({:.0f} MiB out, ratio {:.2f})", compressed / kMiB, double(size) / double(compressed)));
  }

  {
    if (::lseek(fd, 0, SEEK_SET) != 0) return Fail(platform::Errorf("lseek: {}", std::strerror(errno)));
    Start start;
    auto stream = gzip::UnzipReadCloser(std::make_unique<FileReader>(fd));
    if (!stream) return Fail(stream.error());
    CountingWriter sink;
    auto n = io::Copy(sink, **stream);
    (*stream)->Close().IgnoreError();  // closes fd
    if (!n) return Fail(n.error());
    if (sink.n != size) return Fail(platform::Errorf("decompressed {} bytes, want {}", sink.n, size));
    Report("gzip decompress", size, start, fmt::format("  (from {:.0f} MiB)", compressed / kMiB));
  }

  {
    Generator gen(size);
    Start start;
    auto h = quarrystack::image::SHA256(gen);
    if (!h) return Fail(h.error());
    Report("sha256", size, start);
  }

  long peak = PeakMiB();
  fmt::print("peak RSS {} MiB (limit {} MiB): {}\n", peak, kMemoryLimitMiB, peak < kMemoryLimitMiB ? "ok" : "EXCEEDED");
  return peak < kMemoryLimitMiB ? 0 : 1;
}
