// Loopback throughput of the HTTP transport against the in-process server,
// and the peak resident memory of the process while moving the data.
//
//   bench_http [bytes]     (default: 1 GiB each way)
//
// Prints one line per figure. The server runs in the same process, so the
// peak memory includes its share; a client that buffered whole bodies would
// show a peak above the transfer size.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/http/http.h"
#include "testsupport/httptest/server.h"

namespace {

using platform::http::Request;
using platform::io::ErrEOF;
using Clock = std::chrono::steady_clock;

// Used as both the server's piece size and the client's read buffer, so neither side's memory
// grows with the transfer size.
constexpr size_t kChunk = 64 * 1024;

// Integer division truncates, so 33.9 MiB prints as 33.
long MaxRssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// Endless zeros with a length.
class ZeroReader final : public platform::io::ReadCloser {
 public:
  explicit ZeroReader(int64_t n) : left_(n) {}
  platform::Result<size_t> Read(std::span<char> buf) override {
    // A length of zero or less gives EOF on the first read.
    if (left_ <= 0) return platform::Unexpected(ErrEOF);
    // Bounded by the buffer and what is left: with 100000 left and a 65536-byte buffer, reads give
    // 65536, then 34464, then EOF.
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), left_));
    std::memset(buf.data(), 0, n);
    left_ -= static_cast<int64_t>(n);
    return n;
  }
  platform::Status Close() override { return platform::Ok(); }

 private:
  int64_t left_;
};

double MiBps(int64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t total = argc > 1 ? std::atoll(argv[1]) : (int64_t{1} << 30);
  // Atomic because the server's handler writes it on its own thread while main reads it after the
  // request returns.
  std::atomic<int64_t> received{0};
  auto srv = testsupport::httptest::Server::Start([&](httplib::Server& s) {
    s.Get("/blob", [total](const httplib::Request&, httplib::Response& w) {
      // The declared length is the full total, but the provider writes the same zero-filled chunk
      // each call, at most len bytes and ignoring the offset, so the server holds one chunk
      // however large the body is.
      w.set_content_provider(static_cast<size_t>(total), "application/octet-stream",
                             [chunk = std::vector<char>(kChunk)](size_t, size_t len, httplib::DataSink& sink) {
                               return sink.write(chunk.data(), std::min(len, kChunk));
                             });
    });
    // Shared by PUT and PATCH; it counts bytes as they arrive without keeping them and stores the
    // count only after the whole body has been read.
    auto upload = [&](const httplib::Request&, httplib::Response& w, const httplib::ContentReader& read) {
      int64_t n = 0;
      read([&](const char*, size_t len) {
        n += static_cast<int64_t>(len);
        return true;
      });
      received = n;
      w.status = 201;
    };
    s.Put("/up", upload);
    s.Patch("/up", upload);
  });
  const auto& transport = platform::http::DefaultTransport();
  std::printf("transfer size: %lld bytes\n", static_cast<long long>(total));
  std::printf("peak RSS before transfers: %ld MiB\n", MaxRssMiB());

  {
    Request req;
    req.url = *platform::http::ParseUrl(srv->Url("/blob"));
    auto start = Clock::now();
    auto resp = transport->RoundTrip(std::move(req));
    if (!resp) {
      std::fprintf(stderr, "download: %s\n", resp.error().Message().c_str());
      return 1;
    }
    std::vector<char> buf(kChunk);
    int64_t got = 0;
    // Any error, EOF included, ends the loop, so a short or failed body shows up as got differing
    // from total.
    for (;;) {
      auto n = (*resp)->body->Read(buf);
      if (!n) break;
      got += static_cast<int64_t>(*n);
    }
    (*resp)->body->Close().IgnoreError();
    auto took = Clock::now() - start;
    if (got != total) {
      std::fprintf(stderr, "download: got %lld bytes\n", static_cast<long long>(got));
      return 1;
    }
    std::printf("download: %.0f MiB/s\n", MiBps(total, took));
    std::printf("peak RSS after download: %ld MiB\n", MaxRssMiB());
  }

  // The first upload sends Content-Length; the second passes -1 as the length and is labelled
  // chunked.
  for (bool known : {true, false}) {
    Request req;
    req.method = known ? "PUT" : "PATCH";
    req.url = *platform::http::ParseUrl(srv->Url("/up"));
    req.body = std::make_unique<ZeroReader>(total);
    req.content_length = known ? total : -1;
    // Reset so a count left by the previous upload cannot satisfy the check below.
    received = 0;
    auto start = Clock::now();
    auto resp = transport->RoundTrip(std::move(req));
    if (!resp) {
      std::fprintf(stderr, "upload: %s\n", resp.error().Message().c_str());
      return 1;
    }
    (*resp)->body->Close().IgnoreError();
    auto took = Clock::now() - start;
    if (received != total) {
      std::fprintf(stderr, "upload: server got %lld bytes\n", static_cast<long long>(received.load()));
      return 1;
    }
    std::printf("upload (%s): %.0f MiB/s\n", known ? "Content-Length" : "chunked", MiBps(total, took));
    std::printf("peak RSS after upload: %ld MiB\n", MaxRssMiB());
  }
  return 0;
}
