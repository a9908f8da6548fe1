// Throughput of SHA-256 over a stream and of writing and reading a large
// image configuration. Prints figures; asserts nothing.
#include <sys/resource.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "platform/json/bind.h"
#include "quarrystack/image/config_file.h"
#include "quarrystack/image/hash.h"

namespace {

namespace io = platform::io;
namespace image = quarrystack::image;
using Clock = std::chrono::steady_clock;

// Delivers `total` bytes, repeating one 1 MiB block, without holding them.
class PatternReader final : public io::Reader {
 public:
  explicit PatternReader(uint64_t total) : left_(total), block_(1 << 20, '\0') {
    // Each byte of the 1 MiB block is a fixed function of its index, built once; reads then copy
    // from it.
    for (size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<char>(i * 2654435761u >> 13);
  }
  platform::Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return platform::Unexpected(io::ErrEOF);
    // Bounded by the buffer, what is left and the end of the block: at pos_ = 1048000 a 65536-byte
    // read gives 576 bytes and pos_ wraps to 0. The SIZE_MAX clamp keeps the cast in range where
    // size_t is narrower than 64 bits.
    size_t n = std::min({buf.size(), static_cast<size_t>(std::min<uint64_t>(left_, SIZE_MAX)), block_.size() - pos_});
    std::memcpy(buf.data(), block_.data() + pos_, n);
    pos_ = (pos_ + n) % block_.size();
    left_ -= n;
    return n;
  }

 private:
  uint64_t left_;
  std::string block_;
  size_t pos_ = 0;
};

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU time of this process, which a busy machine does not inflate.
double CpuSeconds() {
  timespec ts{};
  // Counts CPU time of all the process's threads.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main() {
  constexpr uint64_t kBytes = uint64_t{1} << 30;
  {
    PatternReader r(kBytes);
    auto start = Clock::now();
    double cpu = CpuSeconds();
    auto h = image::SHA256(r);
    double s = Seconds(start);
    cpu = CpuSeconds() - cpu;
    if (!h) return 1;
    fmt::print("sha256: {} MiB in {:.2f} s wall = {:.0f} MiB/s; {:.2f} s CPU = {:.0f} MiB/s ({})\n", kBytes >> 20, s,
               (kBytes >> 20) / s, cpu, (kBytes >> 20) / cpu, h->first.String());
  }
  {
    image::ConfigFile cfg;
    cfg.architecture = "amd64";
    cfg.os = "linux";
    cfg.root_fs.type = "layers";
    // diff_ids is engaged with emplace() before the loop reaches it through ->.
    cfg.root_fs.diff_ids.emplace();
    // Each step adds one entry to history, diff_ids and env, so the document has 20000 of each.
    for (int i = 0; i < 20000; ++i) {
      cfg.history.push_back({.created = image::Time::Unix(1700000000 + i, 0),
                             .created_by = fmt::format("/bin/sh -c echo <step {}> && true", i)});
      cfg.root_fs.diff_ids->push_back(image::Hash{"sha256", std::string(64, 'a')});
      cfg.config.env.push_back(fmt::format("VAR_{}=value {}", i, i));
    }
    auto start = Clock::now();
    constexpr int kRounds = 10;
    size_t bytes = 0;
    // Every round marshals the same cfg, so bytes, kept from the last round, equals the size of
    // each.
    for (int i = 0; i < kRounds; ++i) bytes = platform::json::Marshal(cfg).value().size();
    double w = Seconds(start);
    // Made outside the timed loops, so the read timing covers parsing only.
    std::string text = platform::json::Marshal(cfg).value();
    start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      // A fresh object each round, so every round decodes into an empty configuration.
      image::ConfigFile back;
      if (!platform::json::Unmarshal(text, back)) return 1;
    }
    double rd = Seconds(start);
    // Ten times one document's size; the same figure is used for the write and the read rate.
    double mib = static_cast<double>(bytes) * kRounds / (1 << 20);
    fmt::print("json write: {:.1f} MiB in {:.2f} s = {:.0f} MiB/s\n", mib, w, mib / w);
    fmt::print("json read:  {:.1f} MiB in {:.2f} s = {:.0f} MiB/s\n", mib, rd, mib / rd);
  }
  fmt::print("peak RSS: {} KiB\n", PeakRssKiB());
  return 0;
}
