// The ping and the authenticating transport against docker-registry.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/http/http.h"
#include "platform/io.h"
#include "quarrystack/remote/transport/auth.h"
#include "quarrystack/remote/transport/ping.h"
#include "testsupport/common/common.h"
#include "testsupport/httptest/tls.h"
#include "testsupport/registry/registry.h"
#include "testsupport/tokenservice/tokenservice.h"

namespace quarrystack::remote::transport {
namespace {

namespace http = platform::http;

// Drains and closes the body before returning the status; a transport error is recorded as a test
// failure and gives 0, which no expected status matches.
int GetStatus(const http::TransportPtr& t, const std::string& url) {
  http::Request req;
  req.url = *http::ParseUrl(url);
  auto resp = http::Client(t).Do(std::move(req));
  if (!resp) {
    ADD_FAILURE() << resp.error().Message();
    return 0;
  }
  platform::io::ReadAll(*(*resp)->body).IgnoreError();
  (*resp)->body->Close().IgnoreError();
  return (*resp)->status_code;
}

// The test registry serves plain HTTP, and the reference to its host resolves to the http scheme,
// as asserted below.
TEST(AuthPeerTest, PlainHttpRegistryWinsTheRaceAsSoonAsHttpsFails) {
  auto reg = testsupport::registry::Registry::Start();
  ASSERT_TRUE(reg) << reg.error().Message();
  const name::Registry registry = *name::NewRegistry((*reg)->host());
  ASSERT_EQ(registry.Scheme(), "http");

  // A registry with no authentication configured answers the ping without a challenge that needs
  // credentials, which is reported as "anonymous".
  auto got = Ping(platform::Context::Background(), registry, http::DefaultTransport());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->scheme, "http");
  EXPECT_EQ(got->challenge, "anonymous");

  // With a head start longer than the deadline, only https failing (the
  // server answers a TLS handshake with plain HTTP) can let http run.
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(30));
  // https is listed first with a ten-minute head start, but the deadline is thirty seconds, so a
  // result with scheme http shows that the https attempt failed early instead of timing out.
  auto fast = PingParallel(ctx, registry, http::DefaultTransport(), {"https", "http"}, std::chrono::minutes(10));
  cancel(platform::Error());
  ASSERT_TRUE(fast) << fast.error().Message();
  EXPECT_EQ(fast->scheme, "http");
}

// Nothing listens on the free port, so both schemes are refused. The message puts the https
// attempt first, then "; " and the http attempt, and the error still matches ErrConnectionRefused
// through its wrapping.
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
  // The transport reads SSL_CERT_FILE, so trusting the test CA takes no change to the system
  // store.
  env.Set("SSL_CERT_FILE", (*ca)->ca_file());

  const name::Registry registry = *name::NewRegistry((*reg)->host());
  const std::string url = "https://" + (*reg)->host() + "/v2/";
  struct Case {
    const char* name;
    authn::AuthenticatorPtr auth;
    int want;
  };
  // The wrong password and anonymous cases still build: the basic path checks nothing while
  // building, and the registry's 401 comes back as the response status rather than as an error.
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
    // A fresh transport per case means the ping and any credentials come from that case alone.
    EXPECT_EQ(GetStatus(*t, url), c.want);
  }
}

// Records, per host, the Authorization scheme of every request that passes,
// below the authenticating transports.
class AuthorizationRecorder final : public http::RoundTripper {
 public:
  explicit AuthorizationRecorder(http::TransportPtr inner) : inner_(std::move(inner)) {}
  // Passed in as the caller's transport, so it sits under the user-agent, scheme and
  // authenticating layers and sees each request's headers as they are sent.
  platform::Result<std::unique_ptr<http::Response>> RoundTrip(http::Request req) override {
    std::string auth = req.header.Get("Authorization");
    {
      std::lock_guard lock(mu_);
      // Only the word before the first space is kept ("Basic", "Bearer"); an absent header gives
      // "", because substr(0, npos) of an empty string is empty.
      seen_[req.url.host].insert(auth.substr(0, auth.find(' ')));
    }
    return inner_->RoundTrip(std::move(req));
  }
  // The schemes ("Basic", "Bearer", "" for none) sent to host.
  std::set<std::string> SchemesFor(const std::string& host) {
    std::lock_guard lock(mu_);
    // operator[] creates an empty set for a host never seen, so such a host reads as an empty set
    // rather than as an error.
    return seen_[host];
  }

 private:
  const http::TransportPtr inner_;
  std::mutex mu_;
  std::map<std::string, std::set<std::string>> seen_;
};

// docker-registry with bearer tokens from the test token service.
class TokenPeerTest : public ::testing::Test {
 protected:
  // A token service with one user "me", and a registry told to accept its tokens; each Transport
  // call runs through the same recorder, so its record spans the whole test.
  void SetUp() override {
    auto tokens = testsupport::tokenservice::TokenService::Start({.users = {{"me", {.password = "secret"}}}});
    ASSERT_TRUE(tokens) << tokens.error().Message();
    tokens_ = std::move(*tokens);
    auto reg = testsupport::registry::Registry::Start({.token_auth = tokens_->RegistryAuth()});
    ASSERT_TRUE(reg) << reg.error().Message();
    reg_ = std::move(*reg);
    registry_ = *name::NewRegistry(reg_->host());
    recorder_ = std::make_shared<AuthorizationRecorder>(http::DefaultTransport());
  }

  platform::Result<http::TransportPtr> Transport(const authn::AuthenticatorPtr& auth, std::vector<std::string> scopes) {
    // The recorder is handed over as the caller's transport, so it sees the ping, the token
    // requests and the registry requests.
    return NewWithContext(platform::Context::Background(), registry_, auth, recorder_, std::move(scopes));
  }

  // The status of GET path on the registry: 404 for a missing repository
  // means the token was accepted, 401 that it was not.
  int Get(const http::TransportPtr& t, const std::string& path) { return GetStatus(t, "http://" + reg_->host() + path); }

  // A token obtained by hand, as another client would.
  std::string TokenFor(const std::string& scope) {
    http::Request req;
    // The scope is appended unescaped; the scopes used here hold only the characters the token
    // service accepts that way.
    req.url = *http::ParseUrl(tokens_->Realm() + "?service=" + tokens_->service() + "&scope=" + scope);
    req.header.Set("Authorization", "Basic bWU6c2VjcmV0");  // me:secret
    auto resp = http::Client(http::DefaultTransport()).Do(std::move(req));
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return "";
    auto body = platform::io::ReadAll(*(*resp)->body);
    (*resp)->body->Close().IgnoreError();
    // Parsing without exceptions: a failed read or a body that is not an object gives "", which
    // the caller's ASSERT_FALSE turns into a failure.
    auto doc = nlohmann::json::parse(body.value_or(""), nullptr, false);
    return doc.is_object() ? doc.value("token", "") : "";
  }

  std::unique_ptr<testsupport::tokenservice::TokenService> tokens_;
  std::unique_ptr<testsupport::registry::Registry> reg_;
  name::Registry registry_;
  std::shared_ptr<AuthorizationRecorder> recorder_;
};

TEST_F(TokenPeerTest, OneTokenRequestPerOperationAndCredentialsOnlyToTheTokenHost) {
  // The three GETs reuse the token fetched during the build, so the token service sees exactly one
  // request carrying the user, the one scope, the service and the user agent.
  auto t = Transport(authn::FromConfig({.username = "me", .password = "secret"}), {"repository:team/app:pull"});
  ASSERT_TRUE(t) << t.error().Message();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(*t, "/v2/team/app/tags/list"), 404);

  auto requests = tokens_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].basic_user, "me");
  EXPECT_EQ(requests[0].scopes, std::vector<std::string>{"repository:team/app:pull"});
  EXPECT_EQ(requests[0].service, tokens_->service());
  EXPECT_EQ(requests[0].user_agent, "quarrystack/v0.8.0");
  // Basic credentials appear only on requests to the token service's host; the registry never sees
  // them.
  EXPECT_EQ(recorder_->SchemesFor(tokens_->HostPort()), std::set<std::string>{"Basic"});
  // The ping goes out bare; everything after it carries the token.
  EXPECT_EQ(recorder_->SchemesFor(reg_->host()), (std::set<std::string>{"", "Bearer"}));
}

// A GET for a repository outside the held scope is rejected with a challenge naming that scope, so
// the transport asks for a token covering the new scope as well as the old one, and then resends.
TEST_F(TokenPeerTest, ANewScopeWidensTheScopesAndResendsOnce) {
  auto t = Transport(authn::FromConfig({.username = "me", .password = "secret"}), {"repository:team/app:pull"});
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(Get(*t, "/v2/other/base/tags/list"), 404);
  auto requests = tokens_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The newly named scope comes first, followed by the scopes already held.
  EXPECT_EQ(requests[1].scopes, (std::vector<std::string>{"repository:other/base:pull", "repository:team/app:pull"}));
  // Both scopes are held now: no further exchange.
  EXPECT_EQ(Get(*t, "/v2/team/app/tags/list"), 404);
  EXPECT_EQ(Get(*t, "/v2/other/base/tags/list"), 404);
  EXPECT_EQ(tokens_->RequestCount(), 2u);
}

TEST_F(TokenPeerTest, ARegistryTokenIsSentAsItIs) {
  // The token is fetched outside the transport under test; the count is then cleared so this fetch
  // does not count against the zero expected below.
  std::string token = TokenFor("repository:team/app:pull");
  ASSERT_FALSE(token.empty());
  tokens_->ClearRequests();
  // A configured registry token goes straight into the Authorization header as a bearer token,
  // with no exchange at all.
  auto t = Transport(authn::FromConfig({.registry_token = token}), {"repository:team/app:pull"});
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(Get(*t, "/v2/team/app/tags/list"), 404);
  EXPECT_EQ(tokens_->RequestCount(), 0u);
}

TEST_F(TokenPeerTest, AnIdentityTokenUsesTheOAuthPostAndFallsBackToGetOn404) {
  auto behaviour = tokens_->behaviour();
  // With refresh_tokens set, the token service's answer also carries a refresh token, which the
  // transport keeps in place of the password.
  behaviour.refresh_tokens = true;
  tokens_->SetBehaviour(behaviour);
  // A refresh token from a first login with the password.
  auto login = Transport(authn::FromConfig({.username = "me", .password = "secret"}), {"repository:team/app:pull"});
  ASSERT_TRUE(login) << login.error().Message();
  auto requests = tokens_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The refresh token replaced the password: a new scope goes through the POST.
  EXPECT_EQ(Get(*login, "/v2/other/base/tags/list"), 404);
  requests = tokens_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].grant_type, "refresh_token");
  EXPECT_EQ(requests[1].client_id, "quarrystack");
  EXPECT_FALSE(requests[1].basic_auth);
  // The refresh token the service issued is captured so that it can be configured as an identity
  // token below.
  const std::string refresh_token = requests[1].refresh_token;
  ASSERT_FALSE(refresh_token.empty());

  // An identity token from the configuration goes the same way.
  tokens_->ClearRequests();
  // An identity token from the configuration takes the same POST path from the first exchange on.
  auto t = Transport(authn::FromConfig({.identity_token = refresh_token}), {"repository:team/app:pull"});
  ASSERT_TRUE(t) << t.error().Message();
  requests = tokens_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].refresh_token, refresh_token);
  EXPECT_EQ(requests[0].scopes, std::vector<std::string>{"repository:team/app:pull"});
  EXPECT_EQ(Get(*t, "/v2/team/app/tags/list"), 404);

  // A token service without the POST: the GET, which has no password to
  // send, gets what anonymous callers may have.
  behaviour.post_not_found = true;
  tokens_->SetBehaviour(behaviour);
  tokens_->ClearRequests();
  auto fallback = Transport(authn::FromConfig({.identity_token = refresh_token}), {"repository:team/app:pull"});
  ASSERT_TRUE(fallback) << fallback.error().Message();
  requests = tokens_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].status, 404);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_FALSE(requests[1].basic_auth);
}

}  // namespace
}  // namespace quarrystack::remote::transport
