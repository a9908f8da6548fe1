// The ping and the authenticating transport against docker-registry.

#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "platform/io.h"
#include "quarrystack/remote/transport/auth.h"
#include "quarrystack/remote/transport/ping.h"
#include "testsupport/common/common.h"
#include "testsupport/httptest/tls.h"
#include "testsupport/registry/registry.h"

namespace quarrystack::remote::transport {
namespace {

namespace http = platform::http;

int GetStatus(const http::TransportPtr& t, const std::string& url) {
  http::Request req;
  req.url = *http::ParseUrl(url);
  auto resp = http::Client(t).Do(std::move(req));
  if (!resp) {
    ADD_FAILURE() << resp.error().Message();
    return 0;
  }
  (void)platform::io::ReadAll(*(*resp)->body);
  (void)(*resp)->body->Close();
  return (*resp)->status_code;
}

TEST(AuthPeerTest, PlainHttpRegistryWinsTheRaceAsSoonAsHttpsFails) {
  auto reg = testsupport::registry::Registry::Start();
  ASSERT_TRUE(reg) << reg.error().Message();
  const name::Registry registry = *name::NewRegistry((*reg)->host());
  ASSERT_EQ(registry.Scheme(), "http");

  auto got = Ping(platform::Context::Background(), registry, http::DefaultTransport());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->scheme, "http");
  EXPECT_EQ(got->challenge, "anonymous");

  // With a head start longer than the deadline, only https failing (the
  // server answers a TLS handshake with plain HTTP) can let http run.
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(30));
  auto fast = PingParallel(ctx, registry, http::DefaultTransport(), {"https", "http"}, std::chrono::minutes(10));
  cancel(platform::Error());
  ASSERT_TRUE(fast) << fast.error().Message();
  EXPECT_EQ(fast->scheme, "http");
}

TEST(AuthPeerTest, BothSchemesFailingReportsHttpsThenHttp) {
  auto port = testsupport::FreeLoopbackPort();
  ASSERT_TRUE(port) << port.error().Message();
  const std::string host = "127.0.0.1:" + std::to_string(*port);
  auto got = Ping(platform::Context::Background(), *name::NewRegistry(host), http::DefaultTransport());
  ASSERT_FALSE(got);
  const std::string msg = got.error().Message();
  const size_t http_at = msg.find("; Get \"http://" + host + "/v2/\"");
  EXPECT_TRUE(msg.starts_with("Get \"https://" + host + "/v2/\"")) << msg;
  EXPECT_NE(http_at, std::string::npos) << msg;
  EXPECT_TRUE(platform::Is(got.error(), http::ErrConnectionRefused)) << msg;
}

TEST(AuthPeerTest, BasicAuthOverTls) {
  auto ca = testsupport::httptest::TestCa::Create();
  ASSERT_TRUE(ca) << ca.error().Message();
  auto cert = (*ca)->Issue({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(cert) << cert.error().Message();
  auto reg = testsupport::registry::Registry::Start(
      {.username = "alice", .password = "s3cret", .tls_cert_file = cert->cert_file, .tls_key_file = cert->key_file});
  ASSERT_TRUE(reg) << reg.error().Message();
  testsupport::ScopedEnv env;
  env.Set("SSL_CERT_FILE", (*ca)->ca_file());

  const name::Registry registry = *name::NewRegistry((*reg)->host());
  const std::string url = "https://" + (*reg)->host() + "/v2/";
  struct Case {
    const char* name;
    authn::AuthenticatorPtr auth;
    int want;
  };
  const std::vector<Case> cases = {
      {"right password", authn::FromConfig({.username = "alice", .password = "s3cret"}), 200},
      {"wrong password", authn::FromConfig({.username = "alice", .password = "nope"}), 401},
      {"anonymous", authn::Anonymous(), 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A loopback registry is raced over both schemes; https answers.
    auto t = NewWithContext(platform::Context::Background(), registry, c.auth, http::DefaultTransport(),
                            {"repository:team/app:pull"});
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(GetStatus(*t, url), c.want);
  }
}

}  // namespace
}  // namespace quarrystack::remote::transport
