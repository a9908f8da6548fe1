// Compresses generated data at gzip level 6 with the multi-core writer on 1,
// 2 and all cores, and with the single-threaded writer for comparison, and
// prints each pass's throughput, output size and peak resident memory.
//
// The data is like a packaged project: 40 % incompressible (cooked .pak
// content) and 60 % compressing about 3:1 (binaries, text), in 1 MiB pieces,
// made on the fly and never held whole. Each pass runs in its own child
// process so that its peak memory is its own. The output CRC-32 shows that
// every thread count gives the same bytes.
//
//   bench_pgzip [size in MiB, default 1024]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "platform/io.h"
#include "quarrystack/compression/gzip.h"
#include "quarrystack/compression/parallel_gzip.h"

namespace {

namespace io = platform::io;
namespace gzip = quarrystack::compression::gzip;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr size_t kPiece = 1 << 20;
constexpr int kLevel = 6;

uint64_t Next(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// Writes `size` bytes into w in 1 MiB writes: in every five pieces two are
// random and three are drawn from 256 eight-byte tokens (about 3:1 under
// deflate), four such patterns made once and varied by a few changed bytes.
platform::Status Generate(io::Writer& w, uint64_t size) {
  uint64_t s = 0x9E3779B97F4A7C15ULL;
  std::array<std::string, 4> patterns;
  for (std::string& p : patterns) {
    std::array<uint64_t, 256> tokens{};
    for (uint64_t& t : tokens) t = Next(s);
    p.resize(kPiece);
    for (size_t i = 0; i < kPiece; i += 8) std::memcpy(p.data() + i, &tokens[Next(s) % 256], 8);
  }
  std::string piece(kPiece, '\0');
  for (uint64_t pos = 0, n = 0; pos < size; pos += kPiece, ++n) {
    if (n % 5 < 2) {
      for (size_t i = 0; i < kPiece; i += 8) {
        uint64_t v = Next(s);
        std::memcpy(piece.data() + i, &v, 8);
      }
    } else {
      piece = patterns[n % patterns.size()];
      for (int k = 0; k < 64; ++k) piece[Next(s) % kPiece] = static_cast<char>(Next(s));
    }
    PW_TRY(w.Write(std::string_view(piece).substr(0, static_cast<size_t>(std::min<uint64_t>(kPiece, size - pos)))));
  }
  return platform::Ok();
}

// Counts the compressed bytes and takes their CRC-32.
class Sink final : public io::Writer {
 public:
  platform::Status Write(std::string_view data) override {
    bytes += data.size();
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
    return platform::Ok();
  }
  uint64_t bytes = 0;
  uLong crc = 0;
};

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

double PeakMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;  // KiB on Linux
}

// One pass, in the calling (child) process; prints its line.
int Pass(const std::string& name, uint64_t size, unsigned threads) {
  Sink sink;
  auto start = std::chrono::steady_clock::now();
  double cpu0 = CpuSeconds();
  auto w = threads == 0 ? gzip::NewWriter(sink, kLevel)
                        : gzip::NewParallelWriter(sink, {.level = kLevel, .threads = threads});
  platform::Status s = w ? Generate(**w, size) : platform::Status(platform::Unexpected(w.error()));
  if (s) s = (*w)->Close();
  if (!s) {
    fmt::print(stderr, "{}: {}\n", name, s.error().Message());
    return 1;
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = CpuSeconds() - cpu0;
  fmt::print("{:<28} {:7.2f} s {:7.1f} MiB/s  cpu {:7.2f} s  out {:7.1f} MiB (ratio {:.2f})  crc {:08x}", name,
             wall, size / kMiB / wall, cpu, sink.bytes / kMiB, double(size) / double(sink.bytes), sink.crc);
  fmt::print("  peak RSS {:6.1f} MiB\n", PeakMiB());
  return 0;
}

int RunInChild(const std::string& name, uint64_t size, unsigned threads) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    fmt::print(stderr, "fork: {}\n", std::strerror(errno));
    return 1;
  }
  if (pid == 0) {
    int rc = Pass(name, size, threads);
    std::fflush(stdout);
    _exit(rc);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * kPiece;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  fmt::print("data: {} MiB, 40 % incompressible, generated on the fly; level {}; {} cores\n", size / kPiece, kLevel,
             cores);

  struct Run {
    std::string name;
    unsigned threads;  // 0: the single-threaded writer
  };
  std::vector<Run> runs = {{"gzip::NewWriter (1 thread)", 0},
                           {"parallel, 1 thread", 1},
                           {cores == 2 ? "parallel, 2 threads (all)" : "parallel, 2 threads", 2}};
  if (cores > 2) runs.push_back({fmt::format("parallel, {} threads (all)", cores), cores});
  int rc = 0;
  for (const Run& r : runs) rc |= RunInChild(r.name, size, r.threads);
  return rc;
}
