// Writes a synthetic Linux package (one large pak file and many small
// files), archives it with BuildRecord::Create (walk, tar, gzip level 6), and
// prints the time, the throughput and the peak resident memory of each pass.
// The pak is generated as it is written, so the peak after the archive pass
// shows what the archive writer itself holds.
//
//   bench_archive [pak size in MiB, default 1024] [small files, default 2000]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "container/build_record.h"
#include "platform/fs/fs.h"
#include "platform/io.h"
#include "platform/log/log.h"

namespace {

namespace fs = platform::fs;
namespace io = platform::io;

// Divides byte counts for printing, so every MiB figure in the report is a power-of-two MiB.
constexpr double kMiB = 1024.0 * 1024.0;
// Only decides whether the last line prints OK or OVER; the exit code depends on the passes alone.
constexpr long kMemoryLimitMiB = 32;

// ru_maxrss is the process's high-water mark since it started, so a pass's figure is the largest
// resident size so far, not that pass's own peak, and it never goes down from one pass to the
// next.
double PeakRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux
}

// Half text-like runs, half pseudo-random bytes, in 64 KiB pieces.
class Generator {
 public:
  // Each call is one piece: piece_ counts calls, so calls 0, 2, 4 and so on give random bytes and
  // the others give text. One Generator is shared by all files of a package, so the alternation
  // carries across files; the 1 MiB binary, for example, takes 16 calls of 64 KiB, eight of each
  // kind.
  void Fill(std::span<char> out) {
    bool random = (piece_++ % 2) == 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (random) {
        // One xorshift step per byte; only the low byte of the state is kept, and the state runs
        // on from piece to piece, so no two random pieces repeat.
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        out[i] = static_cast<char>(s_);
      } else {
        // i % 41 cycles through the 41 visible characters of the literal and never reaches its
        // terminating NUL; the cycle restarts at the start of each piece.
        out[i] = "Engine Content Binaries Shader Cache pak\n"[i % 41];
      }
    }
  }

 private:
  // Must not be zero, since xorshift maps a zero state to zero forever.
  uint64_t s_ = 0x9e3779b97f4a7c15ull;
  uint64_t piece_ = 0;
};

// Parent directories are made first and their error is ignored; a failure there shows up as
// OpenFile failing. A size of 0 skips the loop and leaves an empty file.
bool WriteFile(const std::string& path, uint64_t size, Generator& g, uint32_t mode = 0644) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  auto f = fs::Default().OpenFile(path, fs::kWriteOnly | fs::kCreate | fs::kTruncate, mode);
  if (!f) return false;
  std::vector<char> buf(64 * 1024);
  bool ok = true;
  for (uint64_t left = size; ok && left > 0;) {
    // At most one 64 KiB buffer per step, so memory does not grow with size; a 3584-byte file, for
    // example, is a single Fill and Write.
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    g.Fill(std::span<char>(buf.data(), n));
    ok = static_cast<bool>((*f)->Write(std::string_view(buf.data(), n)));
    left -= n;
  }
  // Close is evaluated first so the file is closed even after a failed write.
  return (*f)->Close() && ok;
}

// The total counts file contents only: the script, the 1 MiB binary, the pak and the small files.
// It is first assigned after the pak is written, so on an early failure it keeps the caller's
// value.
bool WritePackage(const std::string& pkg, uint64_t pak_bytes, int small_files, uint64_t* total) {
  Generator g;
  std::error_code ec;
  std::filesystem::create_directories(pkg, ec);
  const std::string script =
      "#!/bin/sh\n\"$UE_PROJECT_ROOT/Game/Binaries/Linux/Game\" Game \"$@\"\n";
  auto f = fs::Default().OpenFile(pkg + "/Game.sh", fs::kWriteOnly | fs::kCreate | fs::kTruncate, 0755);
  if (!f || !(*f)->Write(script) || !(*f)->Close()) return false;
  if (!WriteFile(pkg + "/Game/Binaries/Linux/Game", 1 << 20, g, 0755)) return false;
  if (!WriteFile(pkg + "/Game/Content/Paks/Game.pak", pak_bytes, g)) return false;
  *total = script.size() + (1 << 20) + pak_bytes;
  for (int i = 0; i < small_files; ++i) {
    // Sizes cycle through 16 values from 512 to 15872 bytes; for i = 17 the size is 512 + 1 × 1024
    // = 1536 and the path is D17/asset00017.uasset, with files spread over 50 directories, 40 each
    // at the default 2000.
    uint64_t size = 512 + static_cast<uint64_t>(i % 16) * 1024;
    if (!WriteFile(fmt::format("{}/Engine/Content/D{:02}/asset{:05}.uasset", pkg, i % 50, i), size, g)) return false;
    *total += size;
  }
  return true;
}

struct Pass {
  std::string name;
  double seconds;
  uint64_t bytes;
  double peak;
};

}  // namespace

int main(int argc, char** argv) {
  // strtoull gives 0 for text that is not a number; mib << 20 later turns MiB into bytes.
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  int small_files = argc > 2 ? std::atoi(argv[2]) : 2000;
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the trailing XXXXXX in place, so the string must end with them and stay
  // writable.
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_archive.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return 1;
  const std::string pkg = dir + "/pkg";
  std::vector<Pass> passes;
  bool ok = true;
  // After one pass fails, later passes are skipped instead of run on a partial package; the peak
  // is sampled after the pass returns.
  auto timed = [&](const std::string& name, const std::function<bool(uint64_t*)>& fn) {
    if (!ok) return;
    auto t0 = std::chrono::steady_clock::now();
    uint64_t bytes = 0;
    ok = fn(&bytes);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    passes.push_back({name, s, bytes, PeakRSSMiB()});
    if (!ok) fmt::print(stderr, "{} failed\n", name);
  };

  fmt::print("package: one {} MiB pak and {} small files\n", mib, small_files);
  uint64_t package_bytes = 0;
  timed("write package", [&](uint64_t* n) {
    bool r = WritePackage(pkg, mib << 20, small_files, &package_bytes);
    *n = package_bytes;
    return r;
  });
  timed("BuildRecord::Create (scan, count, tar, gzip level 6)", [&](uint64_t* n) {
    container::BuildRecord t;
    t.ue_scanner.source_folder = pkg;
    t.destination_folder = dir + "/out";
    t.destination_file = "project.tar.gz";
    io::DiscardWriter quiet;
    // Log output goes to a discard writer during Create and is restored before the status is
    // checked, so the previous writer is back on both paths.
    io::Writer* prev = platform::log::SetOutput(&quiet);
    container::BuildEnv env{
        .progress = &quiet,
        .destination_dir = [](std::string_view) -> platform::Result<std::string> { return "/opt/project"; }};
    platform::Status st = t.Create("", env);
    platform::log::SetOutput(prev);
    if (!st) {
      fmt::print(stderr, "{}\n", st.error().Message());
      return false;
    }
    *n = package_bytes;
    return true;
  });

  for (const auto& p : passes) {
    // Bytes: the package's file contents.
    fmt::print("{:<52} {:8.2f} s  {:8.1f} MiB  {:7.1f} MiB/s  peak RSS {:6.1f} MiB\n", p.name, p.seconds,
               p.bytes / kMiB, p.bytes / kMiB / p.seconds, p.peak);
  }
  // The archive size is printed only when every pass succeeded, since the file may not exist
  // otherwise.
  if (ok) {
    std::error_code ec;
    fmt::print("archive: {:.1f} MiB\n", std::filesystem::file_size(dir + "/out/project.tar.gz", ec) / kMiB);
  }
  double peak = PeakRSSMiB();
  fmt::print("peak resident memory: {:.1f} MiB (goal: under {} MiB) {}\n", peak, kMemoryLimitMiB,
             peak < kMemoryLimitMiB ? "OK" : "OVER");
  std::error_code ec;
  // Errors are collected in ec and ignored; the exit code reflects only the passes.
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
