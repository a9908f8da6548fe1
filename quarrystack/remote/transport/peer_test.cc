// The transport wrappers against real servers: the in-process HTTP server
// for exact protocol cases, and docker-registry as an independent peer.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "quarrystack/verify/verify.h"
#include "quarrystack/image/hash.h"
#include "quarrystack/remote/transport/error.h"
#include "quarrystack/remote/transport/retry.h"
#include "quarrystack/remote/transport/useragent.h"
#include "testsupport/common/common.h"
#include "testsupport/httptest/server.h"
#include "testsupport/httptest/sockets.h"
#include "testsupport/httptest/tls.h"
#include "testsupport/images/images.h"
#include "testsupport/registry/registry.h"

namespace quarrystack::remote::transport {
namespace {

namespace http = platform::http;
namespace io = platform::io;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testsupport::images::Sha256Of;

const std::vector<int> kCodes = {408, 500, 502, 503, 504};

// The chain the registry client uses: user agent over retries over the
// shared default transport.
http::TransportPtr Chain(RetryOptions opts = {}) {
  opts.codes = kCodes;
  return NewUserAgent(NewRetry(http::DefaultTransport(), std::move(opts)));
}

http::Request Request(std::string method, std::string url) {
  http::Request req;
  req.method = std::move(method);
  req.url = *http::ParseUrl(url);
  return req;
}

TEST(PeerTest, Retries503ThreeTimesAndHandsBackTheLastBodyConsumed) {
  std::mutex mu;
  std::vector<Clock::time_point> arrivals;
  std::vector<std::string> agents;
  auto srv = testsupport::httptest::Server::Start([&](httplib::Server& s) {
    s.Get("/v2/", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      arrivals.push_back(Clock::now());
      agents.push_back(req.get_header_value("User-Agent"));
      res.status = 503;
      res.set_content("try later", "text/plain");
    });
  });
  http::Client client(Chain());
  auto resp = client.Do(Request("GET", srv->Url("/v2/")));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ((*resp)->status_code, 503);
  EXPECT_EQ(*io::ReadAll(*(*resp)->body), "") << "the body was consumed by the retry judgement";
  EXPECT_EQ(platform::ErrorOf(CheckError(**resp, {200})).Message(),
            "GET " + srv->Url("/v2/") + ": unexpected status code 503 Service Unavailable");
  (*resp)->body->Close().IgnoreError();

  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(arrivals.size(), 3u);
  auto gap1 = arrivals[1] - arrivals[0], gap2 = arrivals[2] - arrivals[1];
  // Waits of 100-110 ms and 300-330 ms; the upper bounds only tell the two
  // waits apart from each other and from a fourth step.
  EXPECT_GE(gap1, milliseconds(100));
  EXPECT_LT(gap1, milliseconds(290));
  EXPECT_GE(gap2, milliseconds(300));
  EXPECT_LT(gap2, milliseconds(890));
  for (const auto& ua : agents) EXPECT_EQ(ua, "quarrystack/v0.8.0");
}

TEST(PeerTest, ErrorMessagesNameTheRequestWithItsQueryRedacted) {
  auto srv = testsupport::httptest::Server::Start([](httplib::Server& s) {
    s.Get("/v2/team/app/manifests/v1", [](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_content(R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required",)"
                      R"("detail":[{"Type":"repository","Name":"team/app","Action":"pull"}]}]})",
                      "application/json");
    });
    s.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("404 page not found", "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  });
  struct Case {
    std::string method, path, want;
  };
  const std::vector<Case> cases = {
      {"GET", "/v2/team/app/manifests/v1?scope=repository%3Ateam%2Fapp%3Apull&service=reg&account=me",
       "/v2/team/app/manifests/v1?account=REDACTED&scope=repository%3Ateam%2Fapp%3Apull&service=reg: "
       "UNAUTHORIZED: authentication required; [map[Action:pull Name:team/app Type:repository]]"},
      {"GET", "/plain", "/plain: unexpected status code 404 Not Found: 404 page not found"},
      {"HEAD", "/missing",
       "/missing: unexpected status code 404 Not Found (HEAD responses have no body, use GET for details)"},
  };
  http::Client client(Chain());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resp = client.Do(Request(c.method, srv->Url(c.path)));
    ASSERT_TRUE(resp) << resp.error().Message();
    platform::Error err = platform::ErrorOf(CheckError(**resp, {200}));
    (*resp)->body->Close().IgnoreError();
    EXPECT_EQ(err.Message(), c.method + " " + srv->Url("") + c.want);
  }
}

// Accepts connections, reads the request and resets the connection.
class ResettingServer {
 public:
  ResettingServer() {
    fd_ = testsupport::httptest::ListenLoopback(16, port_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~ResettingServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v2/"; }
  int accepted() const { return accepted_.load(); }

 private:
  void Loop() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      char buf[4096];
      (void)read(c, buf, sizeof buf);
      linger l{1, 0};
      setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(PeerTest, NoRetryMarkSendsOnce) {
  const RetryOptions any_error_fast{.backoff = {.duration = milliseconds(1), .factor = 1, .steps = 3},
                                    .predicate = [](const platform::Error& e) { return static_cast<bool>(e); }};
  {
    ResettingServer srv;
    http::Client client(Chain(any_error_fast));
    http::Request req = Request("GET", srv.Url());
    req.ctx = WithoutRetries(req.ctx);
    auto resp = client.Do(std::move(req));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(platform::Is(resp.error(), http::ErrConnectionReset)) << resp.error().Message();
    EXPECT_EQ(srv.accepted(), 1);
  }
  {
    // The same request without the mark is attempted three times.
    ResettingServer srv;
    http::Client client(Chain(any_error_fast));
    EXPECT_FALSE(client.Do(Request("GET", srv.Url())));
    EXPECT_EQ(srv.accepted(), 3);
  }
}

// ---- docker-registry ----

std::string Blob() {
  std::string s;
  for (int i = 0; i < 300000; ++i) s += static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Reads the whole body and closes it.
std::string Drain(http::Response& resp) {
  std::string s = io::ReadAll(*resp.body).value_or("");
  resp.body->Close().IgnoreError();
  return s;
}

// POST, PATCH in two chunks, PUT with the digest: the upload protocol by hand.
void UploadBlob(const http::Client& client, const std::string& base, const std::string& repo, const std::string& data,
                const image::Hash& digest) {
  auto post = client.Do(Request("POST", base + "/v2/" + repo + "/blobs/uploads/"));
  ASSERT_TRUE(post) << post.error().Message();
  ASSERT_EQ((*post)->status_code, 202) << Drain(**post);
  auto location = http::ResolveReference((*post)->request->url, (*post)->header.Get("Location"));
  Drain(**post);
  ASSERT_TRUE(location);

  const size_t half = data.size() / 2;
  for (auto [off, len] : {std::pair<size_t, size_t>{0, half}, {half, data.size() - half}}) {
    http::Request patch;
    patch.method = "PATCH";
    patch.url = *location;
    patch.header.Set("Content-Type", "application/octet-stream");
    patch.header.Set("Content-Range", std::to_string(off) + "-" + std::to_string(off + len - 1));
    patch.body = io::BytesReader::View(std::string_view(data).substr(off, len));
    patch.content_length = static_cast<int64_t>(len);
    auto resp = client.Do(std::move(patch));
    ASSERT_TRUE(resp) << resp.error().Message();
    ASSERT_EQ((*resp)->status_code, 202) << Drain(**resp);
    location = http::ResolveReference((*resp)->request->url, (*resp)->header.Get("Location"));
    Drain(**resp);
    ASSERT_TRUE(location);
  }

  http::Request put;
  put.method = "PUT";
  put.url = *location;
  put.url.raw_query += (put.url.raw_query.empty() ? "" : "&") + std::string("digest=") + http::QueryEscape(digest.String());
  auto resp = client.Do(std::move(put));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ((*resp)->status_code, 201) << Drain(**resp);
  EXPECT_EQ((*resp)->header.Get("Docker-Content-Digest"), digest.String());
  Drain(**resp);
}

// GETs the blob and reads it through a verifying stream with the given
// expectations; gives the bytes or the error message.
std::pair<std::string, std::string> FetchVerified(const http::Client& client, const std::string& url, int64_t size,
                                                  const image::Hash& want) {
  auto resp = client.Do(Request("GET", url));
  if (!resp) return {"", resp.error().Message()};
  if (platform::Error err = platform::ErrorOf(CheckError(**resp, {200}))) {
    (*resp)->body->Close().IgnoreError();
    return {"", err.Message()};
  }
  auto vr = verify::ReadCloser(std::move((*resp)->body), size, want);
  if (!vr) return {"", vr.error().Message()};
  auto data = io::ReadAll(**vr);
  (*vr)->Close().IgnoreError();
  if (!data) return {"", data.error().Message()};
  return {*data, ""};
}

TEST(RegistryPeerTest, PingUploadAndVerifiedDownload) {
  auto reg = testsupport::registry::Registry::Start();
  ASSERT_TRUE(reg) << reg.error().Message();
  const std::string base = (*reg)->url();
  http::Client client(Chain());

  auto ping = client.Do(Request("GET", base + "/v2/"));
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_EQ((*ping)->status_code, 200);
  Drain(**ping);

  const std::string data = Blob();
  const image::Hash digest = Sha256Of(data);
  UploadBlob(client, base, "team/app", data, digest);
  if (HasFatalFailure()) return;

  const std::string blob_url = base + "/v2/team/app/blobs/" + digest.String();
  auto [got, err] = FetchVerified(client, blob_url, static_cast<int64_t>(data.size()), digest);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(got == data);

  // Asked for under another digest, the same bytes fail verification.
  const image::Hash wrong = Sha256Of("something else");
  auto [bad, bad_err] = FetchVerified(client, blob_url, static_cast<int64_t>(data.size()), wrong);
  EXPECT_EQ(bad_err, "error verifying sha256 checksum after reading " + std::to_string(data.size()) +
                         " bytes; got \"" + digest.String() + "\", want \"" + wrong.String() + "\"");

  // A missing blob is a registry error with the registry's diagnostic.
  auto missing = client.Do(Request("GET", base + "/v2/team/app/blobs/" + wrong.String()));
  ASSERT_TRUE(missing);
  platform::Error merr = platform::ErrorOf(CheckError(**missing, {200}));
  Drain(**missing);
  EXPECT_EQ(merr.Message(), "GET " + base + "/v2/team/app/blobs/" + wrong.String() + ": BLOB_UNKNOWN: blob unknown to registry; " + wrong.String());
  ASSERT_NE(platform::As<RegistryError>(merr), nullptr);
  EXPECT_EQ(platform::As<RegistryError>(merr)->status_code(), 404);
}

TEST(RegistryPeerTest, BasicAuthOverTls) {
  auto ca = testsupport::httptest::TestCa::Create();
  ASSERT_TRUE(ca) << ca.error().Message();
  auto cert = (*ca)->Issue({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(cert) << cert.error().Message();
  auto reg = testsupport::registry::Registry::Start(
      {.username = "alice", .password = "s3cret", .tls_cert_file = cert->cert_file, .tls_key_file = cert->key_file});
  ASSERT_TRUE(reg) << reg.error().Message();
  ASSERT_TRUE((*reg)->tls());

  testsupport::ScopedEnv env;
  env.Set("SSL_CERT_FILE", (*ca)->ca_file());
  http::Client client(Chain());
  const std::string url = (*reg)->url() + "/v2/";

  auto anon = client.Do(Request("GET", url));
  ASSERT_TRUE(anon) << anon.error().Message();
  EXPECT_EQ((*anon)->status_code, 401);
  EXPECT_EQ((*anon)->header.Get("WWW-Authenticate"), "Basic realm=\"test-realm\"");
  platform::Error err = platform::ErrorOf(CheckError(**anon, {200}));
  Drain(**anon);
  EXPECT_EQ(err.Message(), "GET " + url + ": UNAUTHORIZED: authentication required");

  http::Request req = Request("GET", url);
  req.header.Set("Authorization", "Basic YWxpY2U6czNjcmV0");  // alice:s3cret
  auto ok = client.Do(std::move(req));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)->status_code, 200);
  Drain(**ok);
}

}  // namespace
}  // namespace quarrystack::remote::transport
