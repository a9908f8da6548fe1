/*
 * Tests PingSingle against a local HTTP server for each status outcome and for a body that never
 * ends. PingParallel is tested with fake transports for error joining, early fallback start and
 * joining of the loser. Ping is tested end to end against a one-port server that stalls TLS and
 * answers plain HTTP, so https hangs and http wins after the head start. FakeTransport,
 * CountingTransport and the server expose counters that the tests check after each call returns.
 */
#include "quarrystack/remote/transport/ping.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/io.h"
#include "quarrystack/remote/transport/error.h"
#include "testsupport/httptest/server.h"
#include "testsupport/httptest/sockets.h"

namespace quarrystack::remote::transport {
namespace {

namespace http = platform::http;
namespace io = platform::io;
namespace net = testsupport::httptest;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

using Params = std::map<std::string, std::string>;

// One server serves every case; its handler reads `current` to learn which case answers.
TEST(PingTest, Outcomes) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::string> challenges;
    std::string body;
    std::string want_challenge;
    Params want_params;
    std::string want_error;  // "{url}" stands for the ping URL
  };
  const std::vector<Case> cases = {
      {"200 is anonymous", 200, {}, "{}", "anonymous", {}, ""},
      {"401 bearer", 401, {R"(BEARER realm="https://auth.example/token",service="reg.example")"}, "", "bearer",
       {{"realm", "https://auth.example/token"}, {"service", "reg.example"}}, ""},
      {"negotiate before basic picks basic", 401, {"Negotiate", R"(Basic realm="reg")"}, "", "basic",
       {{"realm", "reg"}}, ""},
      {"401 without a challenge", 401, {}, "", "", {}, ""},
      {"401 whose only value does not parse", 401, {"=Odd"}, "", "=odd", {}, ""},
      {"403 with diagnostics", 403, {},
       R"({"errors":[{"code":"DENIED","message":"requested access to the resource is denied"}]})", "", {},
       "GET {url}: DENIED: requested access to the resource is denied"},
      {"404 with text", 404, {}, "404 page not found\n", "", {},
       R"(GET {url}: unexpected status code 404 Not Found: 404 page not found\n)"},
  };
  // current is atomic because the handler runs on a server thread while the test thread advances
  // it.
  std::atomic<size_t> current{0};
  auto srv = testsupport::httptest::Server::Start([&](httplib::Server& s) {
    s.Get("/v2/", [&](const httplib::Request&, httplib::Response& res) {
      const Case& c = cases[current];
      res.status = c.status;
      // Each value goes out as a separate WWW-Authenticate header, so the two-value case sends two
      // headers.
      for (const auto& v : c.challenges) res.set_header("WWW-Authenticate", v);
      res.set_content(c.body, "application/json");
    });
  });
  const name::Registry registry = *name::NewRegistry(srv->HostPort());
  // Its own pool, closed before the server stops.
  const http::TransportPtr transport = http::NewTransport();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    current = i;
    // The test server speaks plain HTTP, so the ping uses "http".
    auto got = PingSingle(platform::Context::Background(), registry, transport, "http");
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      std::string want = c.want_error;
      // "{url}" is five characters long and is replaced by the server's /v2/ URL.
      want.replace(want.find("{url}"), 5, srv->Url("/v2/"));
      EXPECT_EQ(got.error().Message(), want);
      // Statuses other than 200 and 401 yield a RegistryError that carries the status code.
      const auto* e = platform::As<RegistryError>(got.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->status_code(), c.status);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->challenge, c.want_challenge);
    EXPECT_EQ(got->parameters, c.want_params);
    EXPECT_EQ(got->scheme, "http");
  }
}

// The ping needs no body: one that never ends (or trickles) is not read.
TEST(PingTest, AnAnswerThatNeverEndsIsNotRead) {
  std::atomic<bool> stopping{false};
  auto srv = testsupport::httptest::Server::Start([&](httplib::Server& s) {
    s.Get("/v2/", [&](const httplib::Request&, httplib::Response& res) {
      // The provider writes "{}" every 1 ms for as long as stopping is false; returning false ends
      // the stream.
      res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(milliseconds(1));
        return !stopping && sink.write("{}", 2);
      });
    });
  });
  // Drained, the body would hold the ping for as long as the server sends.
  auto got = PingSingle(platform::Context::Background(), *name::NewRegistry(srv->HostPort()), http::NewTransport(),
                        "http");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->challenge, "anonymous");
  // This is set only after the ping has returned, so the body was still endless while the ping
  // ran; it lets the server finish.
  stopping = true;
}

// Answers each scheme in its own way and counts the calls still running.
class FakeTransport final : public http::RoundTripper {
 public:
  using Behaviour = std::function<platform::Result<std::unique_ptr<http::Response>>(const http::Request&)>;
  FakeTransport(Behaviour https, Behaviour http) : https_(std::move(https)), http_(std::move(http)) {}
  platform::Result<std::unique_ptr<http::Response>> RoundTrip(http::Request req) override {
    ++running_;
    // The response is chosen by the URL's scheme, so each racer gets its own behaviour.
    auto result = (req.url.scheme == "https" ? https_ : http_)(req);
    --running_;
    return result;
  }
  int running() const { return running_.load(); }

 private:
  const Behaviour https_, http_;
  std::atomic<int> running_{0};
};

// Answers 200 with an empty body, which PingSingle reports as "anonymous".
FakeTransport::Behaviour Answer200() {
  return [](const http::Request& req) -> platform::Result<std::unique_ptr<http::Response>> {
    auto resp = std::make_unique<http::Response>();
    resp->status_code = 200;
    resp->body = std::make_unique<io::BytesReader>("");
    resp->request = std::make_shared<http::Request>(req.Clone());
    return resp;
  };
}

FakeTransport::Behaviour FailAfter(milliseconds delay, platform::Error err) {
  return [delay, err](const http::Request& req) -> platform::Result<std::unique_ptr<http::Response>> {
    // The sleep runs under the request's context, so cancellation cuts it short. The same err is
    // returned whether or not the sleep finished.
    platform::SleepFor(req.ctx, delay).IgnoreError();
    return platform::Unexpected(err);
  };
}

inline constexpr platform::SentinelError kErrPlainFailure{"plain failure"};

// A function-local static keeps the registry alive for every test, since Race holds it by
// reference.
const name::Registry& TestRegistry() {
  static const name::Registry r = *name::NewRegistry("reg.example");
  return r;
}

// https fails at 200 ms and http, starting at 10 ms, fails at once, yet the joined message still
// lists https first.
TEST(PingParallelTest, BothFailingJoinsTheErrorsHttpsFirst) {
  // http starts after 10 ms and fails at once, before https fails.
  auto refused = platform::Error::Make<http::NetError>("dial tcp: connection refused", false, true,
                                                        http::ErrConnectionRefused);
  auto t = std::make_shared<FakeTransport>(FailAfter(milliseconds(200), refused),
                                           FailAfter(milliseconds(0), kErrPlainFailure));
  auto got = PingParallel(platform::Context::Background(), TestRegistry(), t, {"https", "http"}, milliseconds(10));
  ASSERT_FALSE(got);
  // Each message carries the client's "Get \"<url>\": " prefix around the transport's error.
  EXPECT_EQ(got.error().Message(),
            "Get \"https://reg.example/v2/\": dial tcp: connection refused; "
            "Get \"http://reg.example/v2/\": plain failure");
  // Is and As search every member of the MultiErrors, so both causes and the NetError are found.
  EXPECT_TRUE(platform::Is(got.error(), http::ErrConnectionRefused));
  EXPECT_TRUE(platform::Is(got.error(), kErrPlainFailure));
  EXPECT_NE(platform::As<http::NetError>(got.error()), nullptr);
  const auto* multi = platform::As<MultiErrors>(got.error());
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(multi->errors().size(), 2u);
}

TEST(PingParallelTest, APrimaryFailureStartsTheFallbackAtOnce) {
  auto t = std::make_shared<FakeTransport>(FailAfter(milliseconds(0), kErrPlainFailure), Answer200());
  // A fallback delay far beyond the context's deadline: only the primary's
  // failure can start http in time.
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(30));
  auto got = PingParallel(ctx, TestRegistry(), t, {"https", "http"}, std::chrono::minutes(10));
  cancel(platform::Error());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->scheme, "http");
  EXPECT_EQ(got->challenge, "anonymous");
}

// The https racer hangs until cancelled, and http answers 200 once the 10 ms head start ends.
TEST(PingParallelTest, TheLoserIsCancelledAndJoinedBeforeReturning) {
  std::atomic<bool> cancelled{false};
  auto hang = [&](const http::Request& req) -> platform::Result<std::unique_ptr<http::Response>> {
    (void)req.ctx->Wait();  // wait for the cancellation; its error is read below
    // Outlasting the call would be caught below as a running call.
    std::this_thread::sleep_for(milliseconds(50));
    cancelled = platform::Is(req.ctx->Err(), platform::ErrCanceled);
    return platform::Unexpected(req.ctx->Err());
  };
  auto t = std::make_shared<FakeTransport>(hang, Answer200());
  auto got = PingParallel(platform::Context::Background(), TestRegistry(), t, {"https", "http"}, milliseconds(10));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->scheme, "http");
  // Zero running calls shows the loser was joined, and `cancelled` shows it saw ErrCanceled rather
  // than some other error.
  EXPECT_EQ(t->running(), 0);
  EXPECT_TRUE(cancelled.load());
}

// One port for both schemes: a connection whose first byte opens a TLS
// handshake (0x16) is held open and never answered; any other gets "200 OK"
// to its request and is closed.
class DemuxServer {
 public:
  DemuxServer() {
    // ListenLoopback fills port_ with the port actually bound.
    fd_ = testsupport::httptest::ListenLoopback(16, port_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~DemuxServer() {
    stop_ = true;
    thread_.join();
    net::CloseSocket(fd_);
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  int tls_accepted() const { return tls_accepted_.load(); }
  int tls_closed() const { return tls_closed_.load(); }

 private:
  struct Conn {
    net::Socket fd;
    enum { kUnknown, kTls, kHttp } kind = kUnknown;
    std::string request;
  };

  // The 20 ms poll timeout makes the loop recheck stop_ regularly even with no traffic.
  void Loop() {
    std::vector<Conn> conns;
    char buf[4096];
    while (!stop_) {
      // fds[0] is the listener and fds[i] matches conns[i - 1].
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
      if (net::Poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        net::Socket c = net::Accept(fd_);
        // A connection accepted here is appended after the polled ones, so conns[i - 1] still
        // matches fds[i] below.
        if (c != net::kNoSocket) conns.push_back({c});
      }
      // The walk goes backwards so that erasing conns[i - 1] does not shift the entries still to
      // be visited.
      for (size_t i = fds.size() - 1; i >= 1; --i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        Conn& c = conns[i - 1];
        long n = net::Recv(c.fd, buf, sizeof buf);
        // A read of zero or less means the peer closed or failed, which ends the connection.
        bool done = n <= 0;
        if (n > 0 && c.kind == Conn::kUnknown) {
          // Only the first byte of the first read decides the kind.
          c.kind = buf[0] == 0x16 ? Conn::kTls : Conn::kHttp;
          // TLS connections are never answered; they stay open until the client closes them, which
          // then bumps tls_closed_.
          if (c.kind == Conn::kTls) ++tls_accepted_;
        }
        if (n > 0 && c.kind == Conn::kHttp) {
          c.request.append(buf, static_cast<size_t>(n));
          // The answer goes out once the blank line ending the headers has arrived, since a GET
          // carries no body here.
          if (c.request.find("\r\n\r\n") != std::string::npos) {
            net::SendAll(c.fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            done = true;
          }
        }
        if (done) {
          if (c.kind == Conn::kTls) ++tls_closed_;
          net::CloseSocket(c.fd);
          conns.erase(conns.begin() + static_cast<long>(i - 1));
        }
      }
    }
    // Connections still open when stop_ is seen are closed here.
    for (const Conn& c : conns) net::CloseSocket(c.fd);
  }

  net::Socket fd_ = net::kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> tls_accepted_{0};
  std::atomic<int> tls_closed_{0};
  std::thread thread_;
};

// Passes requests on and counts those still running.
class CountingTransport final : public http::RoundTripper {
 public:
  explicit CountingTransport(http::TransportPtr inner) : inner_(std::move(inner)) {}
  platform::Result<std::unique_ptr<http::Response>> RoundTrip(http::Request req) override {
    ++running_;
    auto result = inner_->RoundTrip(std::move(req));
    --running_;
    return result;
  }
  int running() const { return running_.load(); }

 private:
  const http::TransportPtr inner_;
  std::atomic<int> running_{0};
};

// A host:port registry has Scheme() "http" (asserted below), so Ping races https against http on
// the same port.
TEST(PingParallelTest, HttpsThatHangsLosesToHttpAfterTheHeadStart) {
  DemuxServer srv;
  const name::Registry registry = *name::NewRegistry(srv.HostPort());
  ASSERT_EQ(registry.Scheme(), "http");
  auto t = std::make_shared<CountingTransport>(http::NewTransport());
  const auto start = Clock::now();
  auto got = Ping(platform::Context::Background(), registry, t);
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->scheme, "http");
  EXPECT_EQ(got->challenge, "anonymous");
  // http could not start before the head start ran out.
  EXPECT_GE(elapsed, kFallbackDelay);
  EXPECT_EQ(srv.tls_accepted(), 1);
  EXPECT_EQ(t->running(), 0) << "a racer outlived the call";
  // The abandoned handshake's connection is closed.
  for (int i = 0; i < 250 && srv.tls_closed() == 0; ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(srv.tls_closed(), 1);
}

}  // namespace
}  // namespace quarrystack::remote::transport
