#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#ifdef _WIN32
// <winsock2.h> (the test servers' sockets) must come before <windows.h>,
// which the other Windows headers build on.
#include <winsock2.h>
#include <windows.h>

#include <psapi.h>
#include <wincrypt.h>
#else
#include <sys/resource.h>
#endif

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http/http.h"
#include "testsupport/common/common.h"
#include "testsupport/common/peers.h"
#include "testsupport/httptest/h2server.h"
#include "testsupport/httptest/proxy.h"
#include "testsupport/httptest/server.h"
#include "testsupport/httptest/sockets.h"
#include "testsupport/httptest/tls.h"

namespace platform::http {
namespace {

using testsupport::ScopedEnv;
using testsupport::httptest::BlackholeListener;
using testsupport::httptest::Socket;
using testsupport::httptest::ConnectProxy;
using testsupport::httptest::H2Server;
using testsupport::httptest::Server;
using testsupport::httptest::SilentServer;
using testsupport::httptest::TestCa;
using ::testing::HasSubstr;

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr size_t kChunk = 64 * 1024;

// Fills a chunk of the test pattern: each 64 KiB chunk is stamped with its
// index, so lost, repeated or reordered chunks change the hash.
void FillChunk(char* dst, uint64_t index) {
  std::memset(dst, static_cast<int>(index * 131 % 251), kChunk);
  std::memcpy(dst, &index, sizeof index);
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(const char* data, size_t n) {
    EVP_DigestUpdate(ctx_, data, n);
    count_ += n;
  }
  std::string Hex() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }
  int64_t count() const { return static_cast<int64_t>(count_); }

 private:
  EVP_MD_CTX* ctx_;
  uint64_t count_ = 0;
};

std::string PatternHash(int64_t total) {
  Sha256 h;
  std::vector<char> chunk(kChunk);
  for (int64_t off = 0, i = 0; off < total; off += kChunk, ++i) {
    FillChunk(chunk.data(), static_cast<uint64_t>(i));
    h.Update(chunk.data(), static_cast<size_t>(std::min<int64_t>(kChunk, total - off)));
  }
  return h.Hex();
}

// Reads body to its end into h: ten bytes, then a pause in which the
// transfer fills its buffer and pauses, then the rest.
void HashWithPause(io::Reader& body, std::chrono::milliseconds pause, Sha256& h) {
  std::vector<char> buf(kChunk);
  auto first = body.Read(std::span<char>(buf.data(), 10));
  ASSERT_TRUE(first);
  h.Update(buf.data(), *first);
  std::this_thread::sleep_for(pause);
  for (;;) {
    auto n = body.Read(buf);
    if (!n) {
      ASSERT_TRUE(Is(n.error(), io::ErrEOF)) << n.error().Message();
      break;
    }
    h.Update(buf.data(), *n);
  }
}

// Generates `total` bytes of the pattern without holding them.
class PatternReader final : public io::ReadCloser {
 public:
  explicit PatternReader(int64_t total) : total_(total), chunk_(kChunk) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (off_ >= total_) return Unexpected(io::ErrEOF);
    size_t in_chunk = static_cast<size_t>(off_ % kChunk);
    if (in_chunk == 0) FillChunk(chunk_.data(), static_cast<uint64_t>(off_ / kChunk));
    size_t n = std::min({buf.size(), kChunk - in_chunk, static_cast<size_t>(total_ - off_)});
    std::memcpy(buf.data(), chunk_.data() + in_chunk, n);
    off_ += static_cast<int64_t>(n);
    return n;
  }
  Status Close() override {
    closed_ = true;
    return Ok();
  }
  bool closed() const { return closed_; }

 private:
  int64_t total_;
  int64_t off_ = 0;
  std::vector<char> chunk_;
  bool closed_ = false;
};

// The peak resident memory of this process, in KiB.
long MaxRssKiB() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<long>(counters.PeakWorkingSetSize / 1024);
#else
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
#endif
}

Request MakeRequest(std::string method, const std::string& url, ContextPtr ctx = Context::Background()) {
  Request req;
  req.method = std::move(method);
  auto u = ParseUrl(url);
  EXPECT_TRUE(u) << url;
  if (u) req.url = *u;
  req.ctx = std::move(ctx);
  return req;
}

Result<std::string> ReadBody(Response& resp) {
  auto body = io::ReadAll(*resp.body);
  resp.body->Close().IgnoreError();
  return body;
}

// A port on which nothing listens.
int ClosedPort() {
  auto port = testsupport::FreeLoopbackPort();
  if (!port) ADD_FAILURE() << port.error().Message();
  return port.value_or(0);
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.ClearProxies().Unset("SSL_CERT_FILE").Unset("SSL_CERT_DIR"); }
  ScopedEnv env_;
};

TEST_F(TransportTest, RequestsAndResponsesAsSent) {
  struct Seen {
    std::string method, target, body, content_length, transfer_encoding, accept, expect, user_agent;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  auto srv = Server::Start([&](httplib::Server& s) {
    auto record = [&](const httplib::Request& r, httplib::Response& w) {
      std::lock_guard lock(mu);
      seen.push_back({r.method, r.target, r.body, r.get_header_value("Content-Length"),
                      r.get_header_value("Transfer-Encoding"), r.get_header_value("Accept"),
                      r.get_header_value("Expect"), r.get_header_value("User-Agent")});
      w.set_header("Docker-Content-Digest", "sha256:abc");
      w.set_header("X-Multi", "1");
      w.headers.emplace("X-Multi", "2");
      w.status = r.method == "POST" ? 202 : 200;
      if (r.method != "HEAD") w.set_content("hello", "text/plain");
      else w.set_header("Content-Length", "42");
    };
    s.Get("/v2/(.*)", record);
    s.Post("/v2/(.*)", record);
    s.Put("/v2/(.*)", record);
    s.Patch("/v2/(.*)", record);
    s.Delete("/v2/(.*)", record);
    s.set_default_headers({});
  });
  // HEAD goes to the GET handler in httplib.
  auto t = NewTransport();

  {
    auto req = MakeRequest("GET", srv->Url("/v2/a?x=1&y=a%20b"));
    req.header.Set("User-Agent", "quarrystack/v0.8.0");
    auto resp = t->RoundTrip(std::move(req));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ((*resp)->status_code, 200);
    EXPECT_EQ((*resp)->status, "200 OK");
    EXPECT_EQ((*resp)->proto, "HTTP/1.1");
    EXPECT_EQ((*resp)->content_length, 5);
    EXPECT_EQ((*resp)->header.Get("docker-content-digest"), "sha256:abc");
    EXPECT_EQ((*resp)->header.Values("X-Multi"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ((*resp)->request->url.String(), srv->Url("/v2/a?x=1&y=a%20b"));
    EXPECT_EQ(*ReadBody(**resp), "hello");
  }
  {
    auto resp = t->RoundTrip(MakeRequest("HEAD", srv->Url("/v2/head")));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ((*resp)->content_length, 42);
    EXPECT_EQ(*ReadBody(**resp), "");
  }
  // POST without a body still announces its (empty) length.
  ASSERT_TRUE(t->RoundTrip(MakeRequest("POST", srv->Url("/v2/uploads/"))));
  {
    auto req = MakeRequest("PUT", srv->Url("/v2/known"));
    req.body = std::make_unique<io::BytesReader>("0123456789");
    req.content_length = 10;
    req.header.Set("Content-Length", "999");  // ignored: content_length decides
    auto resp = t->RoundTrip(std::move(req));
    ASSERT_TRUE(resp) << resp.error().Message();
  }
  {
    auto req = MakeRequest("PATCH", srv->Url("/v2/chunked"));
    req.body = std::make_unique<io::BytesReader>(std::string(3 << 20, 'z'));
    req.content_length = -1;
    auto resp = t->RoundTrip(std::move(req));
    ASSERT_TRUE(resp) << resp.error().Message();
  }
  ASSERT_TRUE(t->RoundTrip(MakeRequest("DELETE", srv->Url("/v2/gone"))));

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].target, "/v2/a?x=1&y=a%20b");
  EXPECT_EQ(seen[0].user_agent, "quarrystack/v0.8.0");
  EXPECT_EQ(seen[0].accept, "");  // no library default
  EXPECT_EQ(seen[1].method, "HEAD");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].content_length, "0");
  EXPECT_EQ(seen[3].method, "PUT");
  EXPECT_EQ(seen[3].content_length, "10");
  EXPECT_EQ(seen[3].body, "0123456789");
  EXPECT_EQ(seen[4].method, "PATCH");
  EXPECT_EQ(seen[4].transfer_encoding, "chunked");
  EXPECT_EQ(seen[4].expect, "");  // no "100-continue" round trip unless asked for
  EXPECT_EQ(seen[4].body.size(), size_t{3} << 20);
  EXPECT_EQ(seen[5].method, "DELETE");
}

TEST_F(TransportTest, ReusesConnectionsAcrossRequestsAndThreads) {
  std::mutex mu;
  std::set<int> ports;
  auto srv = Server::Start([&](httplib::Server& s) {
    s.set_keep_alive_max_count(1000);
    s.Get("/p", [&](const httplib::Request& r, httplib::Response& w) {
      std::lock_guard lock(mu);
      ports.insert(r.remote_port);
      w.set_content("x", "text/plain");
    });
  });
  auto t = NewTransport();
  for (int i = 0; i < 5; ++i) {
    auto resp = t->RoundTrip(MakeRequest("GET", srv->Url("/p")));
    ASSERT_TRUE(resp);
    EXPECT_EQ(*ReadBody(**resp), "x");
  }
  EXPECT_EQ(ports.size(), 1u) << "sequential requests should share one connection";

  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        auto resp = t->RoundTrip(MakeRequest("GET", srv->Url("/p")));
        if (resp && ReadBody(**resp).value_or("") == "x") ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 120);
  EXPECT_LE(ports.size(), 7u);
}

TEST_F(TransportTest, StreamsOneGibDownloadWithBoundedMemory) {
  auto srv = Server::Start([](httplib::Server& s) {
    s.Get("/blob", [](const httplib::Request&, httplib::Response& w) {
      w.set_content_provider(static_cast<size_t>(kGiB), "application/octet-stream",
                             [chunk = std::vector<char>(kChunk)](size_t off, size_t len,
                                                                 httplib::DataSink& sink) mutable {
                               FillChunk(chunk.data(), off / kChunk);
                               size_t in = off % kChunk;
                               return sink.write(chunk.data() + in, std::min(len, kChunk - in));
                             });
    });
  });
  long rss_before = MaxRssKiB();
  auto resp = NewTransport()->RoundTrip(MakeRequest("GET", srv->Url("/blob")));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ((*resp)->content_length, kGiB);
  Sha256 h;
  ASSERT_NO_FATAL_FAILURE(HashWithPause(*(*resp)->body, std::chrono::milliseconds(200), h));
  ASSERT_TRUE((*resp)->body->Close());
  EXPECT_EQ(h.count(), kGiB);
  EXPECT_EQ(h.Hex(), PatternHash(kGiB));
  // Buffering the whole body would add more than a GiB; allow for the
  // sanitizer's quarantine.
  EXPECT_LT(MaxRssKiB() - rss_before, 600 * 1024);
}

TEST_F(TransportTest, StreamsOneGibUploadWithBoundedMemory) {
  struct Received {
    std::mutex mu;
    int64_t count = 0;
    std::string hash;
    std::string transfer_encoding;
  } got;
  auto srv = Server::Start([&](httplib::Server& s) {
    auto handler = [&](const httplib::Request& r, httplib::Response& w, const httplib::ContentReader& read) {
      Sha256 h;
      read([&](const char* data, size_t n) {
        h.Update(data, n);
        return true;
      });
      std::lock_guard lock(got.mu);
      got.count = h.count();
      got.hash = h.Hex();
      got.transfer_encoding = r.get_header_value("Transfer-Encoding");
      w.status = 201;
    };
    s.Put("/up", handler);
    s.Patch("/up", handler);
  });
  const std::string want = PatternHash(kGiB);
  long rss_before = MaxRssKiB();
  auto t = NewTransport();
  for (bool known_length : {true, false}) {
    SCOPED_TRACE(known_length ? "Content-Length" : "chunked");
    auto req = MakeRequest(known_length ? "PUT" : "PATCH", srv->Url("/up"));
    auto body = std::make_unique<PatternReader>(kGiB);
    PatternReader* body_ptr = body.get();
    req.body = std::move(body);
    req.content_length = known_length ? kGiB : -1;
    auto resp = t->RoundTrip(std::move(req));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ((*resp)->status_code, 201);
    (void)ReadBody(**resp);
    (void)body_ptr;
    std::lock_guard lock(got.mu);
    EXPECT_EQ(got.count, kGiB);
    EXPECT_EQ(got.hash, want);
    EXPECT_EQ(got.transfer_encoding, known_length ? "" : "chunked");
  }
  EXPECT_LT(MaxRssKiB() - rss_before, 600 * 1024);
}

TEST_F(TransportTest, ClosingEarlyDropsTheTransferAndTheTransportStaysUsable) {
  auto srv = Server::Start([](httplib::Server& s) {
    s.Get("/big", [](const httplib::Request&, httplib::Response& w) {
      w.set_content_provider(size_t{256} << 20, "application/octet-stream",
                             [chunk = std::vector<char>(kChunk, 'b')](size_t, size_t len, httplib::DataSink& sink) {
                               return sink.write(chunk.data(), std::min(len, kChunk));
                             });
    });
    s.Get("/small", [](const httplib::Request&, httplib::Response& w) { w.set_content("ok", "text/plain"); });
  });
  auto t = NewTransport();
  auto resp = t->RoundTrip(MakeRequest("GET", srv->Url("/big")));
  ASSERT_TRUE(resp);
  std::vector<char> buf(1000);
  ASSERT_TRUE((*resp)->body->Read(buf));
  ASSERT_TRUE((*resp)->body->Close());
  auto after = (*resp)->body->Read(buf);
  EXPECT_FALSE(after);
  auto small = t->RoundTrip(MakeRequest("GET", srv->Url("/small")));
  ASSERT_TRUE(small);
  EXPECT_EQ(*ReadBody(**small), "ok");
}

// Nobody closes requests and responses by hand: destroying a response
// whose whole answer arrived gives its connection back; destroying one cut
// short drops the connection without reading on; a request's body is
// closed by the request wherever it ends.
TEST_F(TransportTest, RequestsAndResponsesCloseWhenDestroyed) {
  std::mutex mu;
  std::vector<int> ports;
  auto srv = Server::Start([&](httplib::Server& s) {
    s.set_keep_alive_max_count(1000);
    auto note = [&](const httplib::Request& r) {
      std::lock_guard lock(mu);
      ports.push_back(r.remote_port);
    };
    s.Get("/small", [note](const httplib::Request& r, httplib::Response& w) {
      note(r);
      w.set_content("ok", "text/plain");
    });
    s.Get("/big", [note](const httplib::Request& r, httplib::Response& w) {
      note(r);
      w.set_content_provider(size_t{256} << 20, "application/octet-stream",
                             [chunk = std::vector<char>(kChunk, 'b')](size_t, size_t len, httplib::DataSink& sink) {
                               return sink.write(chunk.data(), std::min(len, kChunk));
                             });
    });
  });
  auto t = NewTransport();
  auto get = [&](const std::string& path, bool read_whole) {
    auto resp = t->RoundTrip(MakeRequest("GET", srv->Url(path)));
    ASSERT_TRUE(resp) << resp.error().Message();
    std::vector<char> buf(1000);
    if (read_whole) {
      EXPECT_EQ(io::ReadAll(*(*resp)->body).value_or(""), "ok");
    } else {
      ASSERT_TRUE((*resp)->body->Read(buf));
    }
  };  // the response is destroyed here, unclosed
  get("/small", true);
  get("/small", true);
  get("/big", false);
  get("/small", true);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports[1], ports[0]) << "a response read whole gives its connection back";
    EXPECT_EQ(ports[2], ports[0]);
    EXPECT_NE(ports[3], ports[2]) << "a response cut short drops its connection";
  }

  // A request body counts its closes in `closes`.
  class CountedBody final : public io::ReadCloser {
   public:
    explicit CountedBody(int& closes) : closes_(closes) {}
    Result<size_t> Read(std::span<char>) override { return Unexpected(io::ErrEOF); }
    Status Close() override {
      ++closes_;
      return Ok();
    }

   private:
    int& closes_;
  };
  int closes = 0;
  {
    Request unsent = MakeRequest("PUT", srv->Url("/small"));
    unsent.body = std::make_unique<CountedBody>(closes);
  }
  EXPECT_EQ(closes, 1) << "a request never sent";
  Request refused = MakeRequest("PUT", "ftp://127.0.0.1/x");
  refused.body = std::make_unique<CountedBody>(closes);
  EXPECT_FALSE(t->RoundTrip(std::move(refused)));
  EXPECT_EQ(closes, 2) << "a request the transport refused";
}

TEST_F(TransportTest, ErrorsNameOperationAndUrlAndSayWhetherTemporary) {
  const std::string refused_url = fmt::format("http://127.0.0.1:{}/v2/", ClosedPort());
  auto refused = NewTransport()->RoundTrip(MakeRequest("GET", refused_url));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("Get \"" + refused_url + "\": "));
  EXPECT_THAT(refused.error().Message(), HasSubstr("refused"));
  EXPECT_TRUE(Is(refused.error(), ErrConnectionRefused));
  EXPECT_EQ(DeclaredTemporary(refused.error()), true);
  ASSERT_NE(As<UrlError>(refused.error()), nullptr);
  EXPECT_EQ(As<UrlError>(refused.error())->op(), "Get");
  EXPECT_EQ(As<UrlError>(refused.error())->url(), refused_url);

  // A server that closes without answering: the cause is the end of data.
  namespace net = testsupport::httptest;
  int port = 0;
  Socket lfd = net::ListenLoopback(4, port);
  std::thread closer([lfd] {
    Socket c = net::Accept(lfd);
    char buf[1024];
    net::Recv(c, buf, sizeof buf);
    net::CloseSocket(c);
  });
  auto eof = NewTransport()->RoundTrip(MakeRequest("PUT", fmt::format("http://u:secret@127.0.0.1:{}/x", port)));
  closer.join();

  // A server that resets the connection: temporary, and the cause says so.
  std::thread resetter([lfd] {
    Socket c = net::Accept(lfd);
    char buf[1024];
    net::Recv(c, buf, sizeof buf);
    net::ResetSocket(c);
  });
  auto reset = NewTransport()->RoundTrip(MakeRequest("GET", fmt::format("http://127.0.0.1:{}/x", port)));
  resetter.join();
  net::CloseSocket(lfd);
  ASSERT_FALSE(reset);
#ifdef _WIN32
  // wine ends such a connection in order: the reply is empty.
  if (!Is(reset.error(), io::ErrEOF)) {
    EXPECT_TRUE(Is(reset.error(), ErrConnectionReset)) << reset.error().Message();
    EXPECT_EQ(DeclaredTemporary(reset.error()), true);
  }
#else
  EXPECT_TRUE(Is(reset.error(), ErrConnectionReset)) << reset.error().Message();
  EXPECT_EQ(DeclaredTemporary(reset.error()), true);
#endif

  ASSERT_FALSE(eof);
  EXPECT_TRUE(Is(eof.error(), io::ErrEOF)) << eof.error().Message();
  EXPECT_THAT(eof.error().Message(), HasSubstr(fmt::format("Put \"http://u:***@127.0.0.1:{}/x\": ", port)));
  EXPECT_THAT(eof.error().Message(), ::testing::Not(HasSubstr("secret")));

  // A body cut short of its Content-Length fails as an unexpected end.
  int short_port = 0;
  Socket sfd = net::ListenLoopback(4, short_port);
  std::thread truncating([sfd] {
    Socket c = net::Accept(sfd);
    char buf[1024];
    net::Recv(c, buf, sizeof buf);
    net::SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    net::CloseSocket(c);
  });
  auto truncated = NewTransport()->RoundTrip(MakeRequest("GET", fmt::format("http://127.0.0.1:{}/blob", short_port)));
  truncating.join();
  net::CloseSocket(sfd);
  ASSERT_TRUE(truncated) << truncated.error().Message();
  auto body = io::ReadAll(*(*truncated)->body);
  ASSERT_FALSE(body);
  EXPECT_TRUE(Is(body.error(), io::ErrUnexpectedEOF)) << body.error().Message();

  auto ftp = NewTransport()->RoundTrip(MakeRequest("GET", "ftp://h/x"));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Message(), "Get \"ftp://h/x\": unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(DeclaredTemporary(ftp.error()), false);

  // A body that fails to read fails the request with that error.
  auto srv = Server::Start([](httplib::Server& s) {
    s.Put("/x", [](const httplib::Request&, httplib::Response& w) { w.status = 201; });
  });
  auto req = MakeRequest("PUT", srv->Url("/x"));
  req.body = std::make_unique<io::FuncReadCloser>(std::make_unique<PatternReader>(10), nullptr);
  req.content_length = 20;
  auto short_body = NewTransport()->RoundTrip(std::move(req));
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error().Message(),
            fmt::format("Put \"{}\": request body of 10 bytes where Content-Length announced 20", srv->Url("/x")));
}

// GET /stall on `s`: five bytes of a chunked body, then nothing until
// `release` is set.
void AddStallingRoute(httplib::Server& s, const std::atomic<bool>& release) {
  s.Get("/stall", [&release](const httplib::Request&, httplib::Response& w) {
    auto sent = std::make_shared<bool>(false);
    w.set_chunked_content_provider("application/octet-stream", [&release, sent](size_t, httplib::DataSink& sink) {
      if (!*sent) {
        *sent = true;
        return sink.write("first", 5);
      }
      if (release) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return sink.is_writable();
    });
  });
}

// A request that hangs in any phase ends soon after its context does.
TEST_F(TransportTest, CancellationEndsHangingRequestsPromptly) {
  BlackholeListener blackhole;
  SilentServer silent;
  std::atomic<bool> release{false};
  auto stall = Server::Start([&](httplib::Server& s) {
    AddStallingRoute(s, release);
  });
  auto t = NewTransport();
  constexpr auto kAfter = std::chrono::milliseconds(200);
  constexpr auto kPromptly = std::chrono::milliseconds(100);

  struct Case {
    const char* phase;
    std::string url;
  };
  for (const Case& c : {Case{"connect", blackhole.Url("/v2/")}, Case{"headers", silent.Url("/v2/")}}) {
    SCOPED_TRACE(c.phase);
    auto [ctx, cancel] = WithCancel(Context::Background());
    Clock::time_point cancelled_at;
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(kAfter);
      cancelled_at = Clock::now();
      cancel(Error());
    });
    auto resp = t->RoundTrip(MakeRequest("GET", c.url, ctx));
    auto ended = Clock::now();
    canceller.join();
    ASSERT_FALSE(resp);
    EXPECT_LT(ended - cancelled_at, kPromptly);
    EXPECT_TRUE(Is(resp.error(), ErrCanceled));
    EXPECT_EQ(resp.error().Message(), fmt::format("Get \"{}\": context canceled", c.url));
  }

  {
    SCOPED_TRACE("deadline while waiting for headers");
    auto [ctx, cancel] = WithTimeout(Context::Background(), kAfter);
    auto start = Clock::now();
    auto resp = t->RoundTrip(MakeRequest("GET", silent.Url("/d"), ctx));
    ASSERT_FALSE(resp);
    EXPECT_LT(Clock::now() - start, kAfter + kPromptly);
    EXPECT_TRUE(Is(resp.error(), ErrDeadlineExceeded));
    EXPECT_EQ(DeclaredTemporary(resp.error()), false);
    cancel(Error());
  }

  {
    SCOPED_TRACE("body");
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto resp = t->RoundTrip(MakeRequest("GET", stall->Url("/stall"), ctx));
    ASSERT_TRUE(resp) << resp.error().Message();
    std::vector<char> buf(100);
    auto first = (*resp)->body->Read(buf);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string(buf.data(), *first), "first");
    Clock::time_point cancelled_at;
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(kAfter);
      cancelled_at = Clock::now();
      cancel(Error());
    });
    auto stalled = (*resp)->body->Read(buf);
    auto ended = Clock::now();
    canceller.join();
    ASSERT_FALSE(stalled);
    EXPECT_LT(ended - cancelled_at, kPromptly);
    EXPECT_TRUE(Is(stalled.error(), ErrCanceled));
    EXPECT_FALSE((*resp)->body->Read(buf));  // stays failed
    EXPECT_TRUE((*resp)->body->Close());
  }
  release = true;
}

TEST_F(TransportTest, ConnectAndTlsHandshakeTimeLimits) {
  SilentServer silent;  // accepts TCP, never answers the TLS hello
  BlackholeListener blackhole;
  TransportOptions options;
  options.tls_handshake_timeout = std::chrono::milliseconds(200);
  options.connect_timeout = std::chrono::milliseconds(300);
  auto t = NewTransport(options);

  const std::string tls_url = fmt::format("https://127.0.0.1:{}/v2/", silent.port());
  auto tls = t->RoundTrip(MakeRequest("GET", tls_url));
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().Message(), fmt::format("Get \"{}\": TLS handshake timed out", tls_url));
  EXPECT_EQ(DeclaredTemporary(tls.error()), true);
  EXPECT_TRUE(As<UrlError>(tls.error())->Timeout());

  auto connect = t->RoundTrip(MakeRequest("GET", blackhole.Url("/v2/")));
  ASSERT_FALSE(connect);
  EXPECT_THAT(connect.error().Message(), HasSubstr("Get \"" + blackhole.Url("/v2/") + "\": "));
  EXPECT_EQ(DeclaredTemporary(connect.error()), true);
  EXPECT_TRUE(As<UrlError>(connect.error())->Timeout()) << connect.error().Message();
}

TEST_F(TransportTest, StalledTransfersFailAsTemporaryTimeOuts) {
  SilentServer silent;
  std::atomic<bool> release{false};
  const std::string big(3 << 20, 'x');  // beyond the transport's body buffer
  auto server = Server::Start([&](httplib::Server& s) {
    AddStallingRoute(s, release);
    s.Get("/big", [&](const httplib::Request&, httplib::Response& w) { w.set_content(big, "application/octet-stream"); });
  });
  TransportOptions options;
  options.stall_timeout = std::chrono::milliseconds(300);
  auto t = NewTransport(options);
  auto is_stall = [](const Error& err) {
    EXPECT_TRUE(Is(err, ErrStalled)) << err.Message();
    EXPECT_EQ(DeclaredTemporary(err), true);
  };

  {
    SCOPED_TRACE("waiting for headers");
    const auto start = Clock::now();
    auto resp = t->RoundTrip(MakeRequest("GET", silent.Url("/v2/")));
    ASSERT_FALSE(resp);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    is_stall(resp.error());
    EXPECT_EQ(resp.error().Message(), fmt::format("Get \"{}\": transfer stalled: no data sent or received "
                                                  "for 300ms", silent.Url("/v2/")));
    EXPECT_TRUE(As<UrlError>(resp.error())->Timeout());
  }
  {
    SCOPED_TRACE("in the middle of a body");
    auto resp = t->RoundTrip(MakeRequest("GET", server->Url("/stall")));
    ASSERT_TRUE(resp) << resp.error().Message();
    std::vector<char> buf(100);
    ASSERT_TRUE((*resp)->body->Read(buf));
    auto stalled = (*resp)->body->Read(buf);
    ASSERT_FALSE(stalled);
    is_stall(stalled.error());
    EXPECT_TRUE((*resp)->body->Close());
  }
  {
    SCOPED_TRACE("a reader slower than the limit is no stall");
    auto resp = t->RoundTrip(MakeRequest("GET", server->Url("/big")));
    ASSERT_TRUE(resp) << resp.error().Message();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::vector<char> buf(1 << 20);
    size_t got = 0;
    for (int i = 0; got < big.size(); ++i) {
      auto n = (*resp)->body->Read(buf);
      ASSERT_TRUE(n) << n.error().Message();
      got += *n;
      if (i < 3) std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    EXPECT_EQ(got, big.size());
    EXPECT_TRUE((*resp)->body->Close());
  }
  {
    SCOPED_TRACE("the environment sets the limit");
    struct Case {
      const char* value;
      std::string error;
    };
    const Case cases[] = {
        {"200ms", "transfer stalled: no data sent or received for 200ms"},
        {"5 minutes", "PODWRIGHT_STALL_TIMEOUT: \"5 minutes\" is not a duration such as \"90s\" or \"5m\""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.value);
      TransportOptions with_env;
      with_env.getenv = [&](std::string_view name) -> std::optional<std::string> {
        if (name == kStallTimeoutVariable) return c.value;
        return std::nullopt;
      };
      auto resp = NewTransport(with_env)->RoundTrip(MakeRequest("GET", silent.Url("/v2/")));
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().Message(), fmt::format("Get \"{}\": {}", silent.Url("/v2/"), c.error));
    }
  }
  release = true;
}

// A body that trickles never stalls; the lowest rate ends it. The time a
// server takes before it answers (committing a large blob, say) does not
// count against the rate.
TEST_F(TransportTest, TransfersSlowerThanTheLowestRateFail) {
  std::atomic<bool> stopping{false};
  auto server = Server::Start([&](httplib::Server& s) {
    s.Get("/trickle", [&](const httplib::Request&, httplib::Response& w) {
      w.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        return !stopping && sink.write("x", 1);
      });
    });
    s.Put("/slow-answer", [](const httplib::Request&, httplib::Response& w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(900));
      w.set_content("committed", "text/plain");
    });
  });
  TransportOptions options;
  options.low_speed_limit = 1024;
  options.low_speed_time = std::chrono::milliseconds(300);
  auto t = NewTransport(options);
  {
    SCOPED_TRACE("a trickling body");
    auto resp = t->RoundTrip(MakeRequest("GET", server->Url("/trickle")));
    ASSERT_TRUE(resp) << resp.error().Message();
    auto body = io::ReadAll(*(*resp)->body);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().Message(), "transfer too slow: fewer than 1024 bytes per second for 300ms");
    EXPECT_TRUE(Is(body.error(), ErrTooSlow));
    EXPECT_EQ(DeclaredTemporary(body.error()), true);
  }
  {
    SCOPED_TRACE("a server that answers late, after the whole request");
    auto req = MakeRequest("PUT", server->Url("/slow-answer"));
    req.body = std::make_unique<io::BytesReader>(std::string(100, 'b'));
    req.content_length = 100;
    auto resp = t->RoundTrip(std::move(req));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(*ReadBody(**resp), "committed");
  }
  {
    SCOPED_TRACE("the environment sets the rate");
    struct Case {
      const char* limit;
      const char* time;
      std::string error;
    };
    const Case cases[] = {
        {"2048", "200ms", "transfer too slow: fewer than 2048 bytes per second for 200ms"},
        {"fast", "", "PODWRIGHT_LOW_SPEED_LIMIT: \"fast\" is not a count of bytes per second such as \"1024\""},
        {"", "0s", "PODWRIGHT_LOW_SPEED_TIME: \"0s\" is not a duration such as \"30s\" or \"1m\""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", c.limit, c.time));
      TransportOptions with_env;
      with_env.getenv = [&](std::string_view name) -> std::optional<std::string> {
        if (name == kLowSpeedLimitVariable) return c.limit;
        if (name == kLowSpeedTimeVariable) return c.time;
        return std::nullopt;
      };
      auto resp = NewTransport(with_env)->RoundTrip(MakeRequest("GET", server->Url("/trickle")));
      std::string message = resp ? "" : resp.error().Message();
      if (resp) {
        auto body = io::ReadAll(*(*resp)->body);
        if (!body) message = body.error().Message();
      }
      EXPECT_THAT(message, HasSubstr(c.error));
    }
  }
  {
    SCOPED_TRACE("\"0\" turns the limit off");
    TransportOptions off = options;
    off.low_speed_limit = 0;
    auto resp = NewTransport(off)->RoundTrip(MakeRequest("GET", server->Url("/trickle")));
    ASSERT_TRUE(resp) << resp.error().Message();
    std::vector<char> buf(64);
    size_t got = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::milliseconds(700)) {
      auto n = (*resp)->body->Read(buf);
      ASSERT_TRUE(n) << n.error().Message();
      got += *n;
    }
    EXPECT_GT(got, 5u);
  }
  stopping = true;
}

// A header beyond libcurl's limit for one field was reported as "Out of
// memory"; many fields are bounded in all.
TEST_F(TransportTest, HeadersTooLargeFailClearly) {
  auto server = Server::Start([](httplib::Server& s) {
    s.Get("/one", [](const httplib::Request&, httplib::Response& w) {
      w.status = 401;
      w.set_header("WWW-Authenticate", "Bearer realm=\"" + std::string(1 << 20, 'a') + "\"");
    });
    s.Get("/many", [](const httplib::Request&, httplib::Response& w) {
      for (int i = 0; i < 400; ++i) w.set_header(fmt::format("X-Field-{}", i), std::string(1000, 'v'));
    });
  });
  for (const char* path : {"/one", "/many"}) {
    SCOPED_TRACE(path);
    auto resp = NewTransport()->RoundTrip(MakeRequest("GET", server->Url(path)));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(),
              fmt::format("Get \"{}\": response header too large (over 100 KiB in one field or 256 KiB in all)",
                          server->Url(path)));
  }
}

class TlsTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    auto ca = TestCa::Create();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = std::move(*ca);
    auto cert = ca_->Issue({"index.docker.io", "localhost"});
    ASSERT_TRUE(cert) << cert.error().Message();
    server_ = Server::StartTls(cert->cert_file, cert->key_file, [](httplib::Server& s) {
      s.Get("/v2/", [](const httplib::Request& r, httplib::Response& w) {
        w.set_content("registry " + r.get_header_value("Host"), "text/plain");
      });
    });
  }
  std::unique_ptr<TestCa> ca_;
  std::unique_ptr<Server> server_;
};

TEST_F(TlsTest, TrustComesFromSslCertFileOrInsecureMode) {
  const std::string url = server_->Url("/v2/");
  {
    SCOPED_TRACE("untrusted");
    auto resp = NewTransport()->RoundTrip(MakeRequest("GET", url));
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().Message(), HasSubstr("Get \"" + url + "\": "));
    EXPECT_THAT(resp.error().Message(), HasSubstr("certificate"));
    EXPECT_EQ(DeclaredTemporary(resp.error()), false);
  }
  {
    SCOPED_TRACE("insecure");
    auto resp = InsecureTransport()->RoundTrip(MakeRequest("GET", url));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ((*resp)->status_code, 200);
  }
  for (const char* var : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    SCOPED_TRACE(var);
    ScopedEnv env;
    env.Set(var, std::string(var) == "SSL_CERT_FILE" ? ca_->ca_file() : ca_->ca_dir());
    auto resp = DefaultTransport()->RoundTrip(MakeRequest("GET", url));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(*ReadBody(**resp), "registry " + server_->HostPort());
  }
  // The roots are parsed once per file, and each request trusts the file
  // its variable names at that moment.
  {
    SCOPED_TRACE("another file, then a missing one");
    ScopedEnv env;
    env.Set("SSL_CERT_FILE", ca_->ca_file());
    ASSERT_TRUE(DefaultTransport()->RoundTrip(MakeRequest("GET", url)));
    auto other_ca = TestCa::Create();
    ASSERT_TRUE(other_ca) << other_ca.error().Message();
    env.Set("SSL_CERT_FILE", (*other_ca)->ca_file());
    auto other = DefaultTransport()->RoundTrip(MakeRequest("GET", url));
    ASSERT_FALSE(other);
    EXPECT_THAT(other.error().Message(), HasSubstr("certificate"));
    env.Set("SSL_CERT_FILE", ca_->dir() + "/missing.pem");
    auto missing = DefaultTransport()->RoundTrip(MakeRequest("GET", url));
    ASSERT_FALSE(missing);
#ifdef _WIN32
    // The system's store comes first there, and libcurl passes over an
    // extra file that does not load.
    EXPECT_THAT(missing.error().Message(), HasSubstr("certificate"));
#else
    EXPECT_THAT(missing.error().Message(), HasSubstr("missing.pem"));
#endif
  }
}

TEST_F(TlsTest, PublicRegistryThroughConnectProxyWithTestCa) {
  ConnectProxy proxy;
  proxy.Route("index.docker.io:443", server_->HostPort());
  env_.Set("HTTPS_PROXY", proxy.Url());

  auto untrusted = NewTransport()->RoundTrip(MakeRequest("GET", "https://index.docker.io/v2/"));
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().Message(), HasSubstr("certificate"));

  env_.Set("SSL_CERT_FILE", ca_->ca_file());
  auto resp = NewTransport()->RoundTrip(MakeRequest("GET", "https://index.docker.io/v2/"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(*ReadBody(**resp), "registry index.docker.io");
  EXPECT_THAT(proxy.Requested(), ::testing::ElementsAre("index.docker.io:443", "index.docker.io:443"));

  // Loopback addresses and localhost are never proxied.
  for (const std::string& url : {server_->Url("/v2/"), fmt::format("https://localhost:{}/v2/", server_->port())}) {
    SCOPED_TRACE(url);
    auto direct = NewTransport()->RoundTrip(MakeRequest("GET", url));
    ASSERT_TRUE(direct) << direct.error().Message();
  }
  EXPECT_EQ(proxy.Requested().size(), 2u);

  // Plain http uses HTTP_PROXY.
  env_.Set("HTTP_PROXY", proxy.Url());
  auto plain = NewTransport()->RoundTrip(MakeRequest("GET", "http://mirror.test/v2/"));
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*ReadBody(**plain), "proxied");
  EXPECT_EQ(proxy.Requested().back(), "http://mirror.test/v2/");
}

// HTTP/2 on TLS: negotiated, streamed with flow control while the reader
// lags, cancelled stream by stream without losing the connection.
TEST_F(TlsTest, Http2StreamsBothWays) {
  PW_SKIP_WITHOUT_LINUX_PEERS();  // nghttpd
  constexpr int64_t kSize = 64 << 20;
  const std::string docroot = ca_->dir() + "/htdocs";
  testsupport::MakeDirs(docroot);
  {
    std::FILE* f = std::fopen((docroot + "/blob").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::vector<char> chunk(kChunk);
    for (int64_t i = 0; i < kSize / static_cast<int64_t>(kChunk); ++i) {
      FillChunk(chunk.data(), static_cast<uint64_t>(i));
      std::fwrite(chunk.data(), 1, kChunk, f);
    }
    std::fclose(f);
  }
  auto cert = ca_->Issue({"localhost"});
  ASSERT_TRUE(cert);
  auto h2 = H2Server::Start(docroot, cert->cert_file, cert->key_file);
  ASSERT_TRUE(h2) << "nghttpd could not be started (scripts/install-deps.sh installs it)";
  env_.Set("SSL_CERT_FILE", ca_->ca_file());
  auto t = NewTransport();

  {
    SCOPED_TRACE("download with a slow reader");
    auto resp = t->RoundTrip(MakeRequest("GET", h2->Url("/blob")));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ((*resp)->proto, "HTTP/2");
    EXPECT_EQ((*resp)->status, "200 OK");
    EXPECT_EQ((*resp)->content_length, kSize);
    Sha256 h;
    ASSERT_NO_FATAL_FAILURE(HashWithPause(*(*resp)->body, std::chrono::milliseconds(300), h));
    EXPECT_EQ(h.count(), kSize);
    EXPECT_EQ(h.Hex(), PatternHash(kSize));
  }
  {
    SCOPED_TRACE("closing a stream early, then the next request");
    auto resp = t->RoundTrip(MakeRequest("GET", h2->Url("/blob")));
    ASSERT_TRUE(resp) << resp.error().Message();
    std::vector<char> buf(1000);
    ASSERT_TRUE((*resp)->body->Read(buf));
    ASSERT_TRUE((*resp)->body->Close());
    auto missing = t->RoundTrip(MakeRequest("GET", h2->Url("/missing")));
    ASSERT_TRUE(missing) << missing.error().Message();
    EXPECT_EQ((*missing)->status, "404 Not Found");
  }
  for (bool known_length : {true, false}) {
    SCOPED_TRACE(known_length ? "upload with a length" : "upload without a length");
    constexpr int64_t kUp = 8 << 20;
    auto req = MakeRequest("PUT", h2->Url("/echo"));
    req.body = std::make_unique<PatternReader>(kUp);
    req.content_length = known_length ? kUp : -1;
    auto resp = t->RoundTrip(std::move(req));
    ASSERT_TRUE(resp) << resp.error().Message();
    Sha256 h;
    std::vector<char> buf(kChunk);
    for (;;) {
      auto n = (*resp)->body->Read(buf);
      if (!n) break;
      h.Update(buf.data(), *n);
    }
    EXPECT_EQ(h.count(), kUp);
    EXPECT_EQ(h.Hex(), PatternHash(kUp));
  }
}

#ifdef _WIN32
// A certificate in the ROOT store of the current user, removed again on
// destruction.
class ScopedRootCertificate {
 public:
  explicit ScopedRootCertificate(const std::string& pem_file) {
    const std::string pem = testsupport::ReadFile(pem_file);
    DWORD n = 0;
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &n, nullptr, nullptr)) return;
    der_.resize(n);
    CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der_.data(), &n, nullptr, nullptr);
    added_ = CertAddEncodedCertificateToSystemStoreA("ROOT", der_.data(), n);
  }
  ~ScopedRootCertificate() {
    if (!added_) return;
    HCERTSTORE store = CertOpenSystemStoreA(0, "ROOT");
    PCCERT_CONTEXT mine = CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(), static_cast<DWORD>(der_.size()));
    if (store != nullptr && mine != nullptr) {
      PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine, nullptr);
      if (found != nullptr) CertDeleteCertificateFromStore(found);  // frees found
    }
    if (mine != nullptr) CertFreeCertificateContext(mine);
    if (store != nullptr) CertCloseStore(store, 0);
  }
  bool added() const { return added_; }

 private:
  std::vector<BYTE> der_;
  bool added_ = false;
};

// Whether this program runs under wine, where adding a root certificate asks
// no one; Windows itself would show a confirmation dialog.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The Windows build trusts the system's certificate store, and SSL_CERT_FILE
// adds to it rather than replacing it.
TEST_F(TlsTest, WindowsCertificateStoreIsTrusted) {
  if (!UnderWine()) GTEST_SKIP() << "adds a root certificate: run under wine only";
  const std::string url = server_->Url("/v2/");
  {
    SCOPED_TRACE("not in the store");
    auto resp = NewTransport()->RoundTrip(MakeRequest("GET", url));
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().Message(), HasSubstr("certificate"));
  }
  ScopedRootCertificate root(ca_->ca_file());
  ASSERT_TRUE(root.added());
  {
    SCOPED_TRACE("in the store");
    auto resp = NewTransport()->RoundTrip(MakeRequest("GET", url));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(*ReadBody(**resp), "registry " + server_->HostPort());
  }
  {
    SCOPED_TRACE("in the store, another CA in SSL_CERT_FILE");
    auto other = TestCa::Create();
    ASSERT_TRUE(other) << other.error().Message();
    ScopedEnv env("SSL_CERT_FILE", (*other)->ca_file().c_str());
    auto resp = NewTransport()->RoundTrip(MakeRequest("GET", url));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ((*resp)->status_code, 200);
    (void)ReadBody(**resp);
  }
}
#endif

}  // namespace
}  // namespace platform::http
