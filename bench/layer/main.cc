// Makes a tar file of one large entry on disk, turns it into a layer with
// LayerFromFile (plain, then gzip-compressed), reads the layer's streams, and
// prints the time of each pass and the peak resident memory after it. The
// data is generated as it is written, so the peak shows what the layer's
// streams themselves hold.
//
//   bench_layer [size in MiB, default 1024]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "platform/fs/fs.h"
#include "platform/io.h"
#include "platform/tar/tar.h"
#include "quarrystack/tarball/tarball.h"

namespace {

namespace io = platform::io;
namespace tar = platform::tar;
namespace tarball = quarrystack::tarball;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr long kMemoryLimitMiB = 32;

// ru_maxrss is the process's high-water mark, so each pass's figure includes all earlier passes.
double PeakRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux
}

// Half text-like runs, half pseudo-random bytes, in 64 KiB pieces.
class Generator {
 public:
  // Alternates by call, random on even calls and text on odd ones; WriteTar calls it per 64 KiB
  // buffer, so the payload is half random and half text.
  void Fill(std::span<char> out) {
    bool random = (piece_++ % 2) == 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (random) {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        out[i] = static_cast<char>(s_);
      } else {
        // i % 41 cycles through the literal's 41 visible characters, never its NUL.
        out[i] = "Engine Content Binaries Shader Cache pak\n"[i % 41];
      }
    }
  }

 private:
  // Nonzero because xorshift keeps a zero state at zero.
  uint64_t s_ = 0x9e3779b97f4a7c15ull;
  uint64_t piece_ = 0;
};

bool WriteTar(const std::string& path, uint64_t size) {
  auto f = platform::fs::Default().Create(path);
  if (!f) return false;
  tar::Writer w(**f);
  tar::Header h;
  h.name = "Game/Content/Paks/game.pak";
  h.mode = 0644;
  // The header declares the payload length up front, so the loop below must write exactly size
  // bytes.
  h.size = static_cast<int64_t>(size);
  if (!w.WriteHeader(h)) return false;
  Generator g;
  std::vector<char> buf(64 * 1024);
  for (uint64_t left = size; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    g.Fill(std::span<char>(buf.data(), n));
    if (!w.Write(std::string_view(buf.data(), n))) return false;
    left -= n;
  }
  // The tar writer is closed before the file so its closing bytes reach the file first.
  return w.Close() && (*f)->Close();
}

struct Pass {
  std::string name;
  double seconds;
  uint64_t bytes;
  double peak;
};

// Takes the stream result by value and owns it; the stream is closed whether or not the copy
// succeeded, and *n is set only on success. Without a copy target the bytes go to a local discard
// writer.
bool ReadAllOf(platform::Result<std::unique_ptr<io::ReadCloser>> rc, uint64_t* n, io::Writer* copy = nullptr) {
  if (!rc) return false;
  io::DiscardWriter discard;
  auto copied = io::Copy(copy ? *copy : discard, **rc);
  (*rc)->Close().IgnoreError();
  if (!copied) return false;
  *n = *copied;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_layer.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return 1;
  std::string plain = dir + "/layer.tar", gz = dir + "/layer.tar.gz";
  std::vector<Pass> passes;
  bool ok = true;
  auto timed = [&](const std::string& name, const std::function<bool(uint64_t*)>& fn) {
    if (!ok) return;
    auto t0 = std::chrono::steady_clock::now();
    uint64_t bytes = 0;
    ok = fn(&bytes);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    passes.push_back({name, s, bytes, PeakRSSMiB()});
    if (!ok) fmt::print(stderr, "{} failed\n", name);
  };

  fmt::print("layer size: {} MiB of tar data\n", mib);
  timed("write tar file", [&](uint64_t* n) {
    *n = mib << 20;
    return WriteTar(plain, *n);
  });
  // Shared by the passes below; timed skips them after a failure, so they never run with an empty
  // pointer.
  std::shared_ptr<quarrystack::image::Layer> layer;
  timed("LayerFromFile(plain tar): gzip + 2 SHA-256 passes", [&](uint64_t* n) {
    auto l = tarball::LayerFromFile(plain);
    if (!l) {
      fmt::print(stderr, "{}\n", l.error().Message());
      return false;
    }
    layer = *l;
    *n = static_cast<uint64_t>(*layer->Size());
    return true;
  });
  // Writes the layer's compressed stream to gz, which the later LayerFromFile(tar.gz) pass reads,
  // so these passes must stay in this order.
  timed("read Compressed (gzip level 1) to a file", [&](uint64_t* n) {
    auto f = platform::fs::Default().Create(gz);
    if (!f) return false;
    // The file stays owned here; ReadAllOf writes into it and closes only the layer's stream.
    bool r = ReadAllOf(layer->Compressed(), n, f->get());
    return (*f)->Close() && r;
  });
  timed("read Uncompressed", [&](uint64_t* n) { return ReadAllOf(layer->Uncompressed(), n); });
  timed("LayerFromFile(tar.gz): SHA-256 + gunzip pass", [&](uint64_t* n) {
    auto l = tarball::LayerFromFile(gz);
    if (!l) return false;
    // Replaces the plain layer, which is released here.
    layer = *l;
    *n = static_cast<uint64_t>(*layer->Size());
    return true;
  });
  timed("read Compressed (file as is)", [&](uint64_t* n) { return ReadAllOf(layer->Compressed(), n); });
  timed("read Uncompressed (gunzip)", [&](uint64_t* n) { return ReadAllOf(layer->Uncompressed(), n); });

  for (const auto& p : passes) {
    // Bytes: what the pass produced (the tar file, the blob or the stream).
    fmt::print("{:<52} {:8.2f} s  {:7.1f} MiB  peak RSS {:6.1f} MiB\n", p.name, p.seconds, p.bytes / kMiB, p.peak);
  }
  // The whole run's high-water mark; it only sets the OK or OVER label, not the exit code.
  double peak = PeakRSSMiB();
  fmt::print("peak resident memory: {:.1f} MiB (goal: under {} MiB) {}\n", peak, kMemoryLimitMiB,
             peak < kMemoryLimitMiB ? "OK" : "OVER");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
