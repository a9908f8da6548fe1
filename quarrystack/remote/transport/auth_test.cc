// The authenticating transport against in-process registries and token
// services: which requests carry which credentials, the token exchanges, and
// refreshes after a 401.

#include "quarrystack/remote/transport/auth.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/io.h"
#include "quarrystack/remote/transport/bearer.h"
#include "quarrystack/remote/transport/error.h"
#include "testsupport/httptest/server.h"
#include "testsupport/httptest/tls.h"

namespace quarrystack::remote::transport {
namespace {

namespace http = platform::http;
namespace io = platform::io;
using testsupport::httptest::Server;

// Every request through the chain must carry this user agent: to the registry, to the token host
// and to a redirect target alike.
constexpr char kUserAgent[] = "quarrystack/v0.8.0";
constexpr char kPullApp[] = "repository:team/app:pull";
constexpr char kPullBase[] = "repository:other/base:pull";
// The same two scopes as they appear percent-encoded in a query or a form, with ':' as %3A and '/'
// as %2F.
constexpr char kEscapedPullApp[] = "repository%3Ateam%2Fapp%3Apull";
constexpr char kEscapedPullBase[] = "repository%3Aother%2Fbase%3Apull";
// "user:pass" in base64.
constexpr char kUserPassBasic[] = "Basic dXNlcjpwYXNz";

// A function-local static, so the authenticator is built once and shared by all the tests.
const authn::AuthenticatorPtr& UserPass() {
  static const authn::AuthenticatorPtr a = authn::FromConfig({.username = "user", .password = "pass"});
  return a;
}

// What a server saw of one request.
struct Seen {
  // The fields are compared verbatim, and an absent header is recorded as "".
  std::string method, path, query, authorization, user_agent, content_type, body;
};

// Requests seen by a server, in arrival order. Safe for concurrent use.
class Log {
 public:
  // The query is split off the raw target because r.path excludes it; a target without '?' leaves
  // query empty. Server threads call this concurrently, hence the lock.
  void Add(const httplib::Request& r) {
    Seen s{r.method, r.path, "", r.get_header_value("Authorization"), r.get_header_value("User-Agent"),
           r.get_header_value("Content-Type"), r.body};
    if (size_t q = r.target.find('?'); q != std::string::npos) s.query = r.target.substr(q + 1);
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(std::move(s));
  }
  std::vector<Seen> All() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// A token service at /token (GET and POST) that logs every request.
std::unique_ptr<Server> StartTokenService(Log& log, Handler answer) {
  // log is captured by reference and must outlive the server. GET and POST share one handler, so
  // the basic exchange and the OAuth POST are logged in a single order.
  return Server::Start([&log, answer](httplib::Server& s) {
    auto h = [&log, answer](const httplib::Request& req, httplib::Response& res) {
      log.Add(req);
      answer(req, res);
    };
    s.Get("/token", h);
    s.Post("/token", h);
  });
}

Handler Json(std::string body, int status = 200) {
  // The body is captured by value, so the handler stays valid after Json returns.
  return [body, status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  };
}

// A registry whose ping answers `ping_status` with the given WWW-Authenticate
// values, and whose other paths are answered by `other`. Logs every request
// but the ping.
std::unique_ptr<Server> StartRegistry(Log& log, int ping_status, std::vector<std::string> challenges,
                                      Handler other = nullptr) {
  // The ping is answered but not logged, so the logs count only the requests made after the build.
  return Server::Start([&log, ping_status, challenges, other](httplib::Server& s) {
    s.Get("/v2/", [ping_status, challenges](const httplib::Request&, httplib::Response& res) {
      res.status = ping_status;
      for (const auto& c : challenges) res.set_header("WWW-Authenticate", c);
    });
    // Without `other`, each request beyond the ping gets an empty 200.
    auto h = [&log, other](const httplib::Request& req, httplib::Response& res) {
      log.Add(req);
      if (other) {
        other(req, res);
      } else {
        res.status = 200;
      }
    };
    // The pattern needs at least one character after /v2/, so these handlers never catch the ping.
    s.Get(R"(/v2/.+)", h);
    s.Put(R"(/v2/.+)", h);
  });
}

std::string BearerChallenge(const Server& token, const std::string& extra = R"(,service="reg.example")") {
  // Example: for a token server at U, the default gives Bearer
  // realm="U/token",service="reg.example".
  return R"(Bearer realm=")" + token.Url("/token") + "\"" + extra;
}

// A transport of its own per call: its idle connections close with it, so
// the test servers stop without waiting for them.
platform::Result<http::TransportPtr> Build(const Server& registry, const authn::AuthenticatorPtr& auth,
                                           std::vector<std::string> scopes = {kPullApp}) {
  // A transport per call means the idle connections close with it, so servers stop without
  // waiting.
  return NewWithContext(platform::Context::Background(), *name::NewRegistry(registry.HostPort()), auth,
                        http::NewTransport(), std::move(scopes));
}

// GETs url through t; gives the status.
int Get(const http::TransportPtr& t, const std::string& url) {
  http::Request req;
  req.url = *http::ParseUrl(url);
  auto resp = http::Client(t).Do(std::move(req));
  if (!resp) {
    ADD_FAILURE() << resp.error().Message();
    return 0;
  }
  io::ReadAll(*(*resp)->body).IgnoreError();
  (*resp)->body->Close().IgnoreError();
  return (*resp)->status_code;
}

// The registry redirects every blob GET to a second server with a 307, which checks that
// credentials stay with the registry host and are not copied onto the redirect.
TEST(NewWithContextTest, CredentialsGoToTheRegistryAndNotToARedirectTarget) {
  struct Case {
    const char* name;
    authn::AuthenticatorPtr auth;
    std::string want;
  };
  // The auth text goes out unchanged after "Basic "; a registry token wins over a user and
  // password and is sent as Bearer; a user without a password sends nothing.
  const std::vector<Case> cases = {
      {"anonymous", authn::Anonymous(), ""},
      {"user and password", UserPass(), kUserPassBasic},
      {"auth text", authn::FromConfig({.auth = "QUJD"}), "Basic QUJD"},
      {"registry token", authn::FromConfig({.username = "user", .password = "pass", .registry_token = "rt"}),
       "Bearer rt"},
      {"user without password", authn::FromConfig({.username = "user"}), ""},
  };
  Log storage_log;
  auto storage = Server::Start([&](httplib::Server& s) {
    s.Get("/blob", [&](const httplib::Request& req, httplib::Response& res) {
      storage_log.Add(req);
      res.set_content("data", "application/octet-stream");
    });
  });
  Log log;
  // The ping answers 200 with no challenge, so each case goes down the basic path and the
  // authenticator alone decides the header.
  auto registry = StartRegistry(log, 200, {}, [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", storage->Url("/blob"));
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Build(*registry, c.auth);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_TRUE(IsWrapper(*t));
    EXPECT_EQ(Get(*t, registry->Url("/v2/team/app/blobs/sha256:0")), 200);
    // Both logs accumulate across cases, so back() is this case's latest request.
    ASSERT_FALSE(log.All().empty());
    const Seen reg = log.All().back();
    const Seen blob = storage_log.All().back();
    EXPECT_EQ(reg.authorization, c.want);
    EXPECT_EQ(blob.authorization, "");
    EXPECT_EQ(reg.user_agent, kUserAgent);
    EXPECT_EQ(blob.user_agent, kUserAgent);
  }
}

// The handler counts pings; a Wrapper must come back as the same object without one.
TEST(NewWithContextTest, AWrapperIsReturnedUnchangedWithoutAPing) {
  std::atomic<int> pings{0};
  auto registry = Server::Start([&](httplib::Server& s) {
    s.Get("/v2/", [&](const httplib::Request&, httplib::Response&) { ++pings; });
  });
  auto wrapper = std::make_shared<Wrapper>(http::DefaultTransport());
  auto t = NewWithContext(platform::Context::Background(), *name::NewRegistry(registry->HostPort()),
                          authn::Anonymous(), wrapper, {});
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->get(), wrapper.get());
  EXPECT_EQ(pings.load(), 0);
  // A plain transport is not a Wrapper, so a chain is built for it.
  EXPECT_FALSE(IsWrapper(http::DefaultTransport()));
}

// The token query is checked byte for byte. Keys come out in sorted order, repeated scopes keep
// the caller's order, "service=" is present even when the challenge names none, and a realm's own
// "scope=old" is replaced while "account=me" stays.
TEST(NewWithContextTest, BasicExchangeSendsCredentialsToTheTokenHostOnly) {
  struct Case {
    const char* name;
    std::string realm_query, challenge_extra;
    std::vector<std::string> scopes;
    std::string want_query;
  };
  const std::vector<Case> cases = {
      {"scopes in order and service", "", R"(,service="reg.example")", {kPullApp, kPullBase},
       std::string("scope=") + kEscapedPullApp + "&scope=" + kEscapedPullBase + "&service=reg.example"},
      {"service present when empty", "", "", {kPullApp}, std::string("scope=") + kEscapedPullApp + "&service="},
      {"the realm's own parameters stay", "?account=me&scope=old", R"(,service="reg.example")", {kPullApp},
       std::string("account=me&scope=") + kEscapedPullApp + "&service=reg.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log token_log, log;
    auto token = StartTokenService(token_log, Json(R"({"token":"t1","expires_in":300})"));
    auto registry = StartRegistry(log, 401, {R"(Bearer realm=")" + token->Url("/token") + c.realm_query + "\"" +
                                             c.challenge_extra});
    auto t = Build(*registry, UserPass(), c.scopes);
    ASSERT_TRUE(t) << t.error().Message();
    // Exactly one token request is made during the build, with no request yet made to the
    // registry.
    ASSERT_EQ(token_log.size(), 1u) << "one token request while building";
    const Seen got = token_log.All()[0];
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.query, c.want_query);
    EXPECT_EQ(got.authorization, kUserPassBasic);
    EXPECT_EQ(got.user_agent, kUserAgent);

    EXPECT_EQ(Get(*t, registry->Url("/v2/team/app/manifests/v1")), 200);
    // The token service's URL goes through the same transport: the bearer token is added only for
    // the registry host, so this request carries no Authorization.
    EXPECT_EQ(Get(*t, token->Url("/token")), 200) << "a request for another host";
    // The registry log holds only the manifest GET, because the ping is not logged.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log.All()[0].authorization, "Bearer t1");
    EXPECT_EQ(log.All()[0].user_agent, kUserAgent);
    ASSERT_EQ(token_log.size(), 2u);
    // The second token-log entry is the GET made just above, sent bare.
    EXPECT_EQ(token_log.All()[1].authorization, "") << "no token for the token host";
  }
}

// An identity token is exchanged by an OAuth form POST with no Authorization header. When the POST
// is answered 404, the transport retries with a GET that carries no credentials, and the token is
// taken from whichever answer succeeds.
TEST(NewWithContextTest, IdentityTokenIsExchangedByOAuthWithFallbackOn404) {
  // The form keys are sorted, and the scopes are joined by '+', a form-encoded space:
  // "...scope=<app>+<base>&service=reg.example".
  const std::string want_form = std::string("client_id=quarrystack&grant_type=refresh_token&refresh_token=idt&scope=") +
                                kEscapedPullApp + "+" + kEscapedPullBase + "&service=reg.example";
  for (bool oauth_missing : {false, true}) {
    SCOPED_TRACE(oauth_missing ? "404 to the POST" : "POST answered");
    Log token_log, log;
    auto token = StartTokenService(token_log, [&](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "POST" && oauth_missing) {
        res.status = 404;
        return;
      }
      res.set_content(req.method == "POST" ? R"({"access_token":"oauth"})" : R"({"token":"basic"})",
                      "application/json");
    });
    auto registry = StartRegistry(log, 401, {BearerChallenge(*token)});
    auto t = Build(*registry, authn::FromConfig({.identity_token = "idt"}), {kPullApp, kPullBase});
    ASSERT_TRUE(t) << t.error().Message();
    const auto seen = token_log.All();
    ASSERT_EQ(seen.size(), oauth_missing ? 2u : 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, want_form);
    EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].authorization, "");
    EXPECT_EQ(seen[0].user_agent, kUserAgent);
    if (oauth_missing) {
      EXPECT_EQ(seen[1].method, "GET");
      EXPECT_EQ(seen[1].authorization, "");
    }
    EXPECT_EQ(Get(*t, registry->Url("/v2/team/app/manifests/v1")), 200);
    // The POST answer supplies access_token "oauth"; after the fallback the GET's "token" field
    // "basic" is used.
    EXPECT_EQ(log.All().back().authorization, oauth_missing ? "Bearer basic" : "Bearer oauth");
  }
}

TEST(NewWithContextTest, RegistryTokenIsSentWithoutATokenRequest) {
  Log token_log, log;
  auto token = StartTokenService(token_log, Json(R"({"token":"unused"})"));
  auto registry = StartRegistry(log, 401, {BearerChallenge(*token)});
  // Even though the registry sends a bearer challenge, the configured token is used as it is and
  // the token service is never asked.
  auto t = Build(*registry, authn::FromConfig({.registry_token = "rt"}));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(Get(*t, registry->Url("/v2/team/app/manifests/v1")), 200);
  EXPECT_EQ(token_log.size(), 0u);
  EXPECT_EQ(log.All().back().authorization, "Bearer rt");
}

TEST(NewWithContextTest, TokenResponses) {
  struct Case {
    const char* name;
    Handler answer;
    std::string want_authorization;  // when building succeeds
    std::string want_error;          // "{token}" stands for the token URL
  };
  // One byte over the limit, appended after a valid JSON object, so only the size check can reject
  // it.
  const std::string big(kMaxTokenResponseBytes + 1, ' ');
  const std::vector<Case> cases = {
      {"access_token wins over token", Json(R"({"token":"a","access_token":"b"})"), "Bearer b", ""},
      {"token alone", Json(R"({"token":"a","refresh_token":""})"), "Bearer a", ""},
      {"neither", Json(R"({"expires_in":60})"), "", "no token in bearer response:\n{\"expires_in\":60}"},
      // No credential the answer holds is shown, at any depth.
      {"neither, with a refresh token", Json(R"({"refresh_token":"SECRET","expires_in":60,"x":{"id_token":"S2"}})"),
       "", R"(no token in bearer response:
{"refresh_token":"REDACTED","expires_in":60,"x":{"id_token":"REDACTED"}})"},
      {"neither, with escape sequences", Json("{\"expires_in\":60}\x1b]0;T\x07"), "",
       R"(no token in bearer response:
{"expires_in":60}\x1b]0;T\x07)"},
      {"non-200 is a registry error", Json(R"({"errors":[{"code":"UNAUTHORIZED","message":"bad credentials"}]})", 401),
       "",
       "GET {token}?account=REDACTED&scope=repository%3Ateam%2Fapp%3Apull&service=reg.example: UNAUTHORIZED: "
       "bad credentials"},
      {"too long", Json("{\"token\":\"a\"}" + big), "",
       "token response from {token}?account=REDACTED&scope=repository%3Ateam%2Fapp%3Apull&service=reg.example "
       "exceeds the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log token_log, log;
    auto token = StartTokenService(token_log, c.answer);
    // The realm's own parameters are hidden in messages.
    auto registry = StartRegistry(log, 401, {R"(Bearer realm=")" + token->Url("/token?account=me") +
                                             R"(",service="reg.example")"});
    auto t = Build(*registry, UserPass());
    if (!c.want_error.empty()) {
      ASSERT_FALSE(t);
      std::string want = c.want_error;
      // 7 is the length of "{token}", so only the placeholder is replaced by the real token URL.
      if (size_t at = want.find("{token}"); at != std::string::npos) want.replace(at, 7, token->Url("/token"));
      EXPECT_EQ(t.error().Message(), want);
      continue;
    }
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(Get(*t, registry->Url("/v2/team/app/manifests/v1")), 200);
    EXPECT_EQ(log.All().back().authorization, c.want_authorization);
  }
}

TEST(NewWithContextTest, TokenServiceStatusIsTestable) {
  Log token_log, log;
  auto token = StartTokenService(token_log, Json("denied", 403));
  auto registry = StartRegistry(log, 401, {BearerChallenge(*token)});
  auto t = Build(*registry, UserPass());
  ASSERT_FALSE(t);
  // The error keeps its RegistryError type through the wrapping, so the HTTP status can be read
  // back.
  const auto* e = platform::As<RegistryError>(t.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status_code(), 403);
}

TEST(NewWithContextTest, ChallengeErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> challenges;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bearer without realm", {R"(Bearer service="reg.example",scope="x")"},
       "malformed www-authenticate, missing realm: map[scope:x service:reg.example]"},
      {"unknown scheme", {"Negotiate"}, "unrecognized challenge: negotiate"},
      {"no challenge", {}, "unrecognized challenge: "},
      {"escape sequences instead of a challenge", {"\x1b]0;T\x07"}, R"(unrecognized challenge: \x1b]0;t\x07)"},
      {"bearer without realm, escape sequences", {"Bearer service=\"a\x1b[2Jb\""},
       R"(malformed www-authenticate, missing realm: map[service:a\x1b[2Jb])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    auto registry = StartRegistry(log, 401, c.challenges);
    auto t = Build(*registry, UserPass());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

// An https registry that names a plain http token service would have the
// user's password sent in cleartext: refused unless the registry is marked
// insecure (or is itself reached over plain http).
TEST(NewWithContextTest, PlainHttpRealmOfAnHttpsRegistry) {
  auto ca = testsupport::httptest::TestCa::Create();
  ASSERT_TRUE(ca) << ca.error().Message();
  auto cert = (*ca)->Issue({"localhost"});
  ASSERT_TRUE(cert) << cert.error().Message();
  Log token_log, log;
  auto token = StartTokenService(token_log, Json(R"({"token":"t"})"));
  const std::string challenge = BearerChallenge(*token);
  auto registry = Server::StartTls(cert->cert_file, cert->key_file, [&](httplib::Server& s) {
    s.Get("/v2/", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_header("WWW-Authenticate", challenge);
    });
  });
  // The CA file is given through this transport's own getenv rather than through the process
  // environment, so no other test is affected.
  http::TransportOptions options;
  options.getenv = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "SSL_CERT_FILE") return (*ca)->ca_file();
    return std::nullopt;
  };
  // The host is "localhost" so that it matches the name on the certificate.
  const std::string host = "localhost:" + std::to_string(registry->port());
  // The secure case runs first; token_log is shared, so the 1 seen in the insecure case is that
  // case's own request.
  for (bool insecure : {false, true}) {
    SCOPED_TRACE(insecure ? "insecure" : "secure");
    auto reg = name::NewRegistry(host, {.insecure = insecure});
    ASSERT_TRUE(reg) << reg.error().Message();
    auto t = NewWithContext(platform::Context::Background(), *reg, UserPass(), http::NewTransport(options), {kPullApp});
    if (insecure) {
      EXPECT_TRUE(t) << t.error().Message();
      EXPECT_EQ(token_log.size(), 1u);
      continue;
    }
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(),
              fmt::format("refusing the token realm \"{}\" of {}: it is plain http while the registry is reached "
                          "over https (credentials would be sent in cleartext; allowed only for a registry marked "
                          "insecure)",
                          token->Url("/token"), host));
    // The realm is refused before any token request is sent, so the service sees nothing.
    EXPECT_EQ(token_log.size(), 0u);
  }
}

// A token service that hands out "t1", "t2", ... in turn.
Handler CountingTokens(std::atomic<int>& issued) {
  // Each request increments `issued` atomically, so a token's number gives the order in which it
  // was issued; `issued` must outlive the server.
  return [&issued](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"token":"t)" + std::to_string(++issued) + "\"}", "application/json");
  };
}

// The registry accepts the manifest only with token t2 and otherwise answers with a challenge
// naming the base scope. So t1 is rejected, t2 is fetched for both scopes, and the request is
// resent once.
TEST(BearerTransportTest, A401NamingANewScopeWidensTheScopesAndResendsOnce) {
  Log token_log, log;
  std::atomic<int> issued{0};
  auto token = StartTokenService(token_log, CountingTokens(issued));
  const std::string scoped =
      BearerChallenge(*token, std::string(R"(,service="reg.example",scope=")") + kPullBase + "\"");
  auto registry =
      StartRegistry(log, 401, {BearerChallenge(*token)}, [scoped](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/v2/team/app/manifests/v1" && req.get_header_value("Authorization") == "Bearer t2") return;
        res.status = 401;
        res.set_header("WWW-Authenticate", scoped);
      });
  auto t = Build(*registry, UserPass(), {kPullApp});
  ASSERT_TRUE(t) << t.error().Message();

  EXPECT_EQ(Get(*t, registry->Url("/v2/team/app/manifests/v1")), 200);
  auto tokens = token_log.All();
  ASSERT_EQ(tokens.size(), 2u);
  // The scope named by the 401 comes first, followed by the scope already held.
  EXPECT_EQ(tokens[1].query,
            std::string("scope=") + kEscapedPullBase + "&scope=" + kEscapedPullApp + "&service=reg.example");
  auto seen = log.All();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "Bearer t1");
  EXPECT_EQ(seen[1].authorization, "Bearer t2");

  // A request that is rejected again after the refresh gets that second 401.
  EXPECT_EQ(Get(*t, registry->Url("/v2/team/app/manifests/denied")), 401);
  EXPECT_EQ(token_log.size(), 3u);
  seen = log.All();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].authorization, "Bearer t2");
  EXPECT_EQ(seen[3].authorization, "Bearer t3");
}

// The password GET returns t1 along with refresh token r1. When t1 is rejected, the refresh is a
// POST with r1 and no Authorization, and its t2 is accepted.
TEST(BearerTransportTest, ARefreshTokenReplacesTheCredentials) {
  Log token_log, log;
  auto token = StartTokenService(token_log, [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method == "GET" ? R"({"token":"t1","refresh_token":"r1"})" : R"({"token":"t2"})",
                    "application/json");
  });
  const std::string challenge = BearerChallenge(*token);
  auto registry = StartRegistry(log, 401, {challenge}, [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") == "Bearer t2") return;
    res.status = 401;
    res.set_header("WWW-Authenticate", challenge);
  });
  auto t = Build(*registry, UserPass());
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(Get(*t, registry->Url("/v2/team/app/manifests/v1")), 200);
  const auto tokens = token_log.All();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].method, "GET");
  EXPECT_EQ(tokens[0].authorization, kUserPassBasic);
  EXPECT_EQ(tokens[1].method, "POST");
  EXPECT_EQ(tokens[1].authorization, "");
  EXPECT_EQ(tokens[1].body, std::string("client_id=quarrystack&grant_type=refresh_token&refresh_token=r1&scope=") +
                                kEscapedPullApp + "&service=reg.example");
}

// Five requests with t1 are all held until every one has arrived, then all are rejected together;
// they must share a single refresh (t2) and each be resent once with it.
TEST(BearerTransportTest, ConcurrentRejectionsShareOneTokenRequest) {
  constexpr int kRequests = 5;
  Log token_log, log;
  std::atomic<int> issued{0};
  auto token = StartTokenService(token_log, CountingTokens(issued));
  // Holds the requests sent with the first token until all have arrived, so
  // that they are all rejected before any refresh.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  const std::string challenge = BearerChallenge(*token);
  auto registry = StartRegistry(log, 401, {challenge}, [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer t1") return;
    std::unique_lock<std::mutex> lock(mu);
    ++arrived;
    cv.notify_all();
    // The ten-second bound keeps the test from hanging if fewer requests arrive.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= kRequests; });
    res.status = 401;
    res.set_header("WWW-Authenticate", challenge);
  });
  auto t = Build(*registry, UserPass());
  ASSERT_TRUE(t) << t.error().Message();

  std::vector<int> statuses(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] { statuses[i] = Get(*t, registry->Url("/v2/team/app/manifests/v" + std::to_string(i))); });
  }
  for (auto& th : threads) th.join();
  for (int status : statuses) EXPECT_EQ(status, 200);
  EXPECT_EQ(token_log.size(), 2u) << "one token while building, one shared refresh";
  int resent = 0;
  // Counts resends carrying t2; it must equal kRequests, one per request.
  for (const Seen& s : log.All()) resent += s.authorization == "Bearer t2";
  EXPECT_EQ(resent, kRequests);
}

// A request held by the registry while another one refreshed the token is
// rejected, and that newer token has expired too by then: the request tries
// it, then gets a token of its own and is sent once more.
TEST(BearerTransportTest, ATokenObtainedBeforeARejectionIsReplacedWhenRejectedToo) {
  Log token_log, log;
  std::atomic<int> issued{0};
  auto token = StartTokenService(token_log, CountingTokens(issued));
  const std::string challenge = BearerChallenge(*token);
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, other_done = false;
  // "" and t1 start out rejected; whatever token the other request is accepted with joins them
  // right after, so it has expired by the time the held request is released.
  std::set<std::string> expired = {"", "Bearer t1"};
  auto registry = StartRegistry(log, 401, {challenge}, [&](const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    std::unique_lock<std::mutex> lock(mu);
    if (req.path == "/v2/team/app/manifests/held" && auth == "Bearer t1") {
      held = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return other_done; });
    } else if (!expired.contains(auth)) {
      if (req.path == "/v2/team/app/manifests/other") {
        // That token expires while the held request waits.
        expired.insert(auth);
        other_done = true;
        cv.notify_all();
      }
      return;
    }
    res.status = 401;
    res.set_header("WWW-Authenticate", challenge);
  });
  auto t = Build(*registry, UserPass());
  ASSERT_TRUE(t) << t.error().Message();

  int held_status = 0;
  std::thread first([&] { held_status = Get(*t, registry->Url("/v2/team/app/manifests/held")); });
  {
    std::unique_lock<std::mutex> lock(mu);
    // Waits until the held request is parked at the registry, so that the other request's refresh
    // to t2 happens while it waits.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; });
  }
  EXPECT_EQ(Get(*t, registry->Url("/v2/team/app/manifests/other")), 200);
  first.join();
  EXPECT_EQ(held_status, 200);
  EXPECT_EQ(token_log.size(), 3u) << "built with t1, t2 for the other request, t3 for the held one";
  std::vector<std::string> held_with;
  for (const Seen& s : log.All()) {
    if (s.path == "/v2/team/app/manifests/held") held_with.push_back(s.authorization);
  }
  // The held request first tries t2, fetched by the other request after the held one was sent; t2
  // is rejected too, so it fetches t3 of its own.
  EXPECT_EQ(held_with, (std::vector<std::string>{"Bearer t1", "Bearer t2", "Bearer t3"}));
}

TEST(BearerTransportTest, ASecondSendReplaysTheBody) {
  Log token_log, log;
  std::atomic<int> issued{0};
  auto token = StartTokenService(token_log, CountingTokens(issued));
  const std::string challenge = BearerChallenge(*token);
  // Accepts only the second token, once.
  std::atomic<bool> accepted{false};
  auto registry = StartRegistry(log, 401, {challenge}, [&](const httplib::Request& req, httplib::Response& res) {
    // exchange(true) lets only the first request with t2 through; every later one, the second PUT
    // included, is rejected.
    if (req.get_header_value("Authorization") == "Bearer t2" && !accepted.exchange(true)) {
      res.status = 201;
      return;
    }
    res.status = 401;
    res.set_header("WWW-Authenticate", challenge);
  });
  auto t = Build(*registry, UserPass());
  ASSERT_TRUE(t) << t.error().Message();

  auto put = [&](bool reopenable) {
    const std::string payload = "layer bytes";
    http::Request req;
    req.method = "PUT";
    req.url = *http::ParseUrl(registry->Url("/v2/team/app/blobs/uploads/1"));
    req.body = std::make_unique<io::BytesReader>(payload);
    // The content length is set so the resent request declares the same size as the first.
    req.content_length = static_cast<int64_t>(payload.size());
    if (reopenable) {
      // Each call returns a fresh reader over the payload, which is what lets the body be sent a
      // second time.
      req.get_body = [payload]() -> platform::Result<std::unique_ptr<io::ReadCloser>> {
        return std::make_unique<io::BytesReader>(payload);
      };
    }
    return http::Client(*t).Do(std::move(req));
  };

  // t1 is rejected and t2 fetched; the body is reopened through get_body and sent again, and the
  // registry answers 201.
  auto resp = put(true);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ((*resp)->status_code, 201);
  (*resp)->body->Close().IgnoreError();
  auto seen = log.All();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "layer bytes");
  EXPECT_EQ(seen[1].body, "layer bytes");
  EXPECT_EQ(seen[1].authorization, "Bearer t2");

  // Rejected again, a body that cannot be reopened is not sent a second time.
  auto once = put(false);
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().Message(),
            "Put \"" + registry->Url("/v2/team/app/blobs/uploads/1") +
                "\": cannot send the request again after refreshing the bearer token: its body cannot be reopened");
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(token_log.size(), 3u) << "the token is refreshed all the same";
}

}  // namespace
}  // namespace quarrystack::remote::transport
