/*
 * Tests a token service that issues signed tokens, and a registry that trusts them, all over real
 * HTTP. The fixture starts the service with two users. Each test reshapes the service's answers
 * through SetBehaviour, sends GET queries or POST forms to its realm, then decodes the token
 * claims and reads the service's request log. Send, BasicAuth and Json are the shared helpers: one
 * request, one Basic header and one non-throwing parse. TokenRegistryTest adds a registry
 * configured from the service, so challenges, scope checks, expiry and an external client's push,
 * pull and mount are checked end to end.
 */
#include "testsupport/tokenservice/tokenservice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <thread>

#include "platform/http/http.h"
#include "testsupport/baseimages/baseimages.h"
#include "testsupport/common/common.h"
#include "testsupport/registry/registry.h"

namespace testsupport::tokenservice {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What a test checks of one response; Send leaves status at 0 when the URL could not be parsed or
// the request could not be sent.
struct Reply {
  int status = 0;
  platform::http::Header header;
  std::string body;
};

std::string BasicAuth(const std::string& user, const std::string& password) {
  std::string plain = user + ":" + password;
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a NUL, so "me:secret" (9
  // bytes) needs 12 + 1 bytes; resizing to the returned 12 drops the NUL.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

// One request through the platform HTTP client; a transport failure fails
// the test and gives status 0.
Reply Send(const std::string& method, const std::string& url,
           std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
  platform::http::Request req;
  req.method = method;
  auto parsed = platform::http::ParseUrl(url);
  // A malformed URL fails the test and returns an empty Reply with status 0 without sending
  // anything.
  EXPECT_TRUE(parsed) << url;
  if (!parsed) return {};
  req.url = *parsed;
  for (auto& [name, value] : headers) req.header.Set(name, value);
  // Only a non-empty body is attached, with its length, so GET requests go out without a body.
  if (!body.empty()) {
    req.content_length = static_cast<int64_t>(body.size());
    req.body = std::make_unique<platform::io::BytesReader>(std::move(body));
  }
  auto resp = platform::http::Client(platform::http::DefaultTransport()).Do(std::move(req));
  EXPECT_TRUE(resp) << resp.error().Message();
  if (!resp) return {};
  // Status and header are taken before the body is read, and the body is closed whether or not
  // reading succeeded; a close error is ignored.
  Reply reply{(*resp)->status_code, (*resp)->header, ""};
  auto read = platform::io::ReadAll(*(*resp)->body);
  (*resp)->body->Close().IgnoreError();
  EXPECT_TRUE(read) << read.error().Message();
  if (read) reply.body = std::move(*read);
  return reply;
}

// Parses with no callback and exceptions off, so a body that is not JSON gives a discarded value
// instead of throwing, and the expectations that follow fail.
nlohmann::json Json(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

// Default Content-Type of Post; the service records it in TokenRequest::content_type.
const std::string kForm = "application/x-www-form-urlencoded";

class TokenServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears proxy settings through env_ before the service starts and before any request is sent.
    env_.ClearProxies();
    // "me" has no access map, and the tests show it gets every action it asks for; "reader" holds
    // pull on team/app and an empty list under "*", which the tests show grants nothing on other
    // names.
    auto svc = TokenService::Start({.users = {
                                        {"me", {.password = "secret"}},
                                        {"reader", {.password = "pw", .access = {{"team/app", {"pull"}}, {"*", {}}}}},
                                    }});
    // A fatal failure here ends SetUp and gtest skips the test body, so no test body runs with a
    // null svc_.
    ASSERT_TRUE(svc) << svc.error().Message();
    svc_ = std::move(*svc);
  }

  // GET realm?<query> with optional credentials.
  Reply Get(const std::string& query, const std::string& authorization = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty authorization sends no header at all, which the service treats as an anonymous
    // caller.
    if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
    return Send("GET", svc_->Realm() + "?" + query, headers);
  }
  Reply Post(const std::string& form, const std::string& content_type = kForm) {
    // The form goes to the realm as the request body; a different content_type lets a test send a
    // body that is not a form.
    return Send("POST", svc_->Realm(), {{"Content-Type", content_type}}, form);
  }

  ScopedEnv env_;
  std::unique_ptr<TokenService> svc_;
};

TEST_F(TokenServiceTest, GetIssuesSignedTokenAndRecordsRequest) {
  // The query decodes to two scope parameters, repository:team/app:pull,push and
  // repository:other/base:pull, which become two entries of the access claim in the same order.
  Reply r = Get("scope=repository%3Ateam%2Fapp%3Apull%2Cpush&scope=repository%3Aother%2Fbase%3Apull&service=reg",
                BasicAuth("me", "secret"));
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json answer = Json(r.body);
  ASSERT_TRUE(answer.contains("token")) << r.body;
  EXPECT_EQ(answer["access_token"], answer["token"]);
  // With the default behaviour the answer carries both token keys, a 300 s expiry and no refresh
  // token.
  EXPECT_EQ(answer["expires_in"], 300);
  EXPECT_TRUE(answer["issued_at"].is_string());
  EXPECT_FALSE(answer.contains("refresh_token"));

  auto claims = DecodeClaims(answer["token"].get<std::string>());
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ((*claims)["iss"], svc_->issuer());
  EXPECT_EQ((*claims)["aud"], "reg");
  EXPECT_EQ((*claims)["sub"], "me");
  // exp and iat are whole seconds, so a difference of 300 matches expires_in.
  EXPECT_EQ((*claims)["exp"].get<int64_t>() - (*claims)["iat"].get<int64_t>(), 300);
  EXPECT_EQ((*claims)["access"], Json(R"([{"type":"repository","name":"team/app","actions":["pull","push"]},
                                         {"type":"repository","name":"other/base","actions":["pull"]}])"));

  // A second token has its own id.
  Reply again = Get("service=reg", BasicAuth("me", "secret"));
  // A request without scope gets an empty access array, and the service logs it as the second
  // request.
  auto claims2 = DecodeClaims(Json(again.body)["token"].get<std::string>());
  ASSERT_TRUE(claims2);
  EXPECT_NE((*claims2)["jti"], (*claims)["jti"]);
  EXPECT_EQ((*claims2)["access"], nlohmann::json::array());

  // Both GETs are logged in order, so index 0 is the scoped request; ClearRequests then empties
  // the log.
  ASSERT_EQ(svc_->RequestCount(), 2u);
  TokenRequest rec = svc_->Requests()[0];
  EXPECT_EQ(rec.method, "GET");
  EXPECT_EQ(rec.path, "/token");
  EXPECT_EQ(rec.host, svc_->HostPort());
  EXPECT_THAT(rec.scopes, ElementsAre("repository:team/app:pull,push", "repository:other/base:pull"));
  EXPECT_EQ(rec.service, "reg");
  EXPECT_TRUE(rec.basic_auth);
  EXPECT_EQ(rec.basic_user, "me");
  // A GET carries no grant_type, so the record holds an empty string.
  EXPECT_EQ(rec.grant_type, "");
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.subject, "me");
  EXPECT_EQ(rec.token, answer["token"]);
  svc_->ClearRequests();
  EXPECT_EQ(svc_->RequestCount(), 0u);
}

// Who asks decides what is granted: the requested actions that the caller
// holds, nothing more.
TEST_F(TokenServiceTest, GrantsByCallerAndPolicy) {
  struct Case {
    std::string name;
    AnonymousAccess anonymous;
    std::string authorization;
    std::string scope;
    int status;
    std::string access;  // JSON of the "access" claim when 200
  };
  const std::string push_pull = "repository:team/app:push,pull";
  // The table shows the rules. "me" gets every requested action. A wrong password or an unknown
  // user is refused whatever the anonymous policy. An anonymous caller gets pull, nothing, or a
  // 401, as the policy says. registry:catalog:* is granted to "me" but not to an anonymous caller.
  const Case cases[] = {
      {"user gets all", AnonymousAccess::kPull, BasicAuth("me", "secret"), push_pull, 200,
       R"([{"type":"repository","name":"team/app","actions":["push","pull"]}])"},
      {"wrong password", AnonymousAccess::kPull, BasicAuth("me", "nope"), push_pull, 401, ""},
      {"unknown user", AnonymousAccess::kPull, BasicAuth("who", "secret"), push_pull, 401, ""},
      {"anonymous pull", AnonymousAccess::kPull, "", push_pull, 200,
       R"([{"type":"repository","name":"team/app","actions":["pull"]}])"},
      {"anonymous nothing", AnonymousAccess::kNothing, "", push_pull, 200, "[]"},
      {"anonymous refused", AnonymousAccess::kRefused, "", push_pull, 401, ""},
      {"restricted user", AnonymousAccess::kPull, BasicAuth("reader", "pw"), push_pull, 200,
       R"([{"type":"repository","name":"team/app","actions":["pull"]}])"},
      {"restricted user elsewhere", AnonymousAccess::kPull, BasicAuth("reader", "pw"), "repository:x/y:pull", 200,
       "[]"},
      {"catalog for user", AnonymousAccess::kPull, BasicAuth("me", "secret"), "registry:catalog:*", 200,
       R"([{"type":"registry","name":"catalog","actions":["*"]}])"},
      {"catalog for anonymous", AnonymousAccess::kPull, "", "registry:catalog:*", 200, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case installs a fresh Behaviour that changes only the anonymous policy.
    Behaviour b;
    b.anonymous = c.anonymous;
    svc_->SetBehaviour(b);
    // The scope is escaped as a query value, as a client would send it.
    Reply r = Get("service=reg&scope=" + platform::http::QueryEscape(c.scope), c.authorization);
    ASSERT_EQ(r.status, c.status) << r.body;
    // Refusals carry a JSON error list whose first code is UNAUTHORIZED, served as
    // application/json.
    if (c.status != 200) {
      EXPECT_EQ(Json(r.body)["errors"][0]["code"], "UNAUTHORIZED") << r.body;
      EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
      continue;
    }
    auto claims = DecodeClaims(Json(r.body)["token"].get<std::string>());
    ASSERT_TRUE(claims);
    EXPECT_EQ((*claims)["access"], Json(c.access));
  }
}

TEST_F(TokenServiceTest, TokenKeysAndRefreshTokensFollowBehaviour) {
  struct Case {
    TokenKeys keys;
    bool token;
    bool access_token;
  };
  // Each case turns refresh tokens on and picks which of the two token keys appear in the answer.
  for (const Case& c : {Case{TokenKeys::kBoth, true, true}, Case{TokenKeys::kToken, true, false},
                        Case{TokenKeys::kAccessToken, false, true}, Case{TokenKeys::kNone, false, false}}) {
    // The enum is traced as its integer value.
    SCOPED_TRACE(static_cast<int>(c.keys));
    svc_->SetBehaviour({.token_keys = c.keys, .refresh_tokens = true});
    nlohmann::json user = Json(Get("service=reg", BasicAuth("me", "secret")).body);
    EXPECT_EQ(user.contains("token"), c.token);
    EXPECT_EQ(user.contains("access_token"), c.access_token);
    EXPECT_TRUE(user["refresh_token"].is_string());
    // Refresh tokens go to users only.
    EXPECT_FALSE(Json(Get("service=reg").body).contains("refresh_token"));
  }
  // A negative lifetime makes a token that expired before it was issued: the claims keep exp - iat
  // = -61, while expires_in in the answer is 0 rather than negative.
  svc_->SetBehaviour({.token_lifetime = std::chrono::seconds(-61)});
  nlohmann::json expired = Json(Get("service=reg").body);
  EXPECT_EQ(expired["expires_in"], 0);
  auto claims = DecodeClaims(expired["token"].get<std::string>());
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["exp"].get<int64_t>() - (*claims)["iat"].get<int64_t>(), -61);
}

TEST_F(TokenServiceTest, PostGrants) {
  svc_->SetBehaviour({.refresh_tokens = true});
  // In form encoding '+' is a space, so the scope field holds two scopes separated by a space; the
  // answer echoes that string, and the record splits it into two scopes.
  Reply password = Post(
      "client_id=podwright&grant_type=password&password=secret&scope=repository%3Aa%2Fb%3Apull+"
      "repository%3Ac%2Fd%3Apull%2Cpush&service=reg&username=me");
  ASSERT_EQ(password.status, 200) << password.body;
  nlohmann::json answer = Json(password.body);
  EXPECT_EQ(answer["scope"], "repository:a/b:pull repository:c/d:pull,push");
  const std::string refresh = answer["refresh_token"].get<std::string>();
  ASSERT_FALSE(refresh.empty());

  // A refresh grant carries no credentials, yet the new access token names "me", the user behind
  // the refresh token.
  Reply refreshed = Post("client_id=podwright&grant_type=refresh_token&refresh_token=" + refresh +
                         "&scope=repository%3Ax%2Fy%3Apush&service=reg");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(Json(refreshed.body)["refresh_token"], refresh) << "a refresh grant returns the same refresh token";
  auto claims = DecodeClaims(Json(refreshed.body)["access_token"].get<std::string>());
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["sub"], "me");

  std::vector<TokenRequest> recs = svc_->Requests();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].grant_type, "password");
  EXPECT_EQ(recs[0].username, "me");
  EXPECT_THAT(recs[0].scopes, ElementsAre("repository:a/b:pull", "repository:c/d:pull,push"));
  EXPECT_EQ(recs[1].method, "POST");
  EXPECT_EQ(recs[1].grant_type, "refresh_token");
  EXPECT_EQ(recs[1].refresh_token, refresh);
  EXPECT_EQ(recs[1].client_id, "podwright");
  EXPECT_EQ(recs[1].service, "reg");
  EXPECT_EQ(recs[1].content_type, kForm);
  // These POSTs send no Authorization header, so basic_auth stays false.
  EXPECT_FALSE(recs[1].basic_auth);

  struct Case {
    std::string name;
    std::string form;
    std::string content_type;
    int status;
  };
  // Bad credentials and unknown refresh tokens get 401, an unsupported grant type or a body that
  // is not a form gets 400, and every refusal has an errors member.
  const Case failures[] = {
      {"wrong password", "grant_type=password&username=me&password=x&service=reg", kForm, 401},
      {"unknown refresh token", "grant_type=refresh_token&refresh_token=nope&service=reg", kForm, 401},
      {"other grant", "grant_type=authorization_code&code=1&service=reg", kForm, 400},
      {"not a form", R"({"grant_type":"password"})", "application/json", 400},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    Reply r = Post(c.form, c.content_type);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(Json(r.body).contains("errors")) << r.body;
  }

  // Revocation voids refresh tokens already issued; a password grant still succeeds afterwards.
  svc_->RevokeRefreshTokens();
  EXPECT_EQ(Post("grant_type=refresh_token&refresh_token=" + refresh + "&service=reg").status, 401);
  EXPECT_EQ(Post("grant_type=password&username=me&password=secret&service=reg").status, 200)
      << "new grants still work after a revocation";

  // post_not_found makes POST on the realm answer 404, while GET keeps working.
  svc_->SetBehaviour({.post_not_found = true});
  EXPECT_EQ(Post("grant_type=password&username=me&password=secret&service=reg").status, 404);
  EXPECT_EQ(Get("service=reg", BasicAuth("me", "secret")).status, 200) << "GET still answers";
  // Any other path gets 404 and is still logged with its path, here the realm path with "x"
  // appended.
  EXPECT_EQ(Send("GET", svc_->Realm() + "x").status, 404);
  EXPECT_EQ(svc_->Requests().back().path, "/tokenx");
}

// docker-registry with token authentication, trusting the service's tokens.
class TokenRegistryTest : public TokenServiceTest {
 protected:
  // The base SetUp runs first because the registry is configured from svc_->RegistryAuth().
  void SetUp() override {
    TokenServiceTest::SetUp();
    auto reg = registry::Registry::Start({.token_auth = svc_->RegistryAuth()});
    ASSERT_TRUE(reg) << reg.error().Message();
    reg_ = std::move(*reg);
  }

  std::string TokenFor(const std::string& scope, const std::string& authorization) {
    // Asks for a token for one scope under the service's own name and returns it, or "" when the
    // answer has no token key; the status check is not fatal.
    Reply r =
        Get(fmt::format("service={}&scope={}", svc_->service(), platform::http::QueryEscape(scope)), authorization);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json(r.body).value("token", "");
  }

  std::unique_ptr<registry::Registry> reg_;
};

TEST_F(TokenRegistryTest, ChallengesAndAcceptsTokens) {
  // Without a token, the version check is challenged with the realm and the service but no scope.
  Reply ping = Send("GET", reg_->url() + "/v2/");
  EXPECT_EQ(ping.status, 401);
  EXPECT_EQ(ping.header.Get("WWW-Authenticate"),
            fmt::format("Bearer realm=\"{}\",service=\"{}\"", svc_->Realm(), svc_->service()));

  const std::string scope = "repository:team/app:pull";
  Reply tags = Send("GET", reg_->url() + "/v2/team/app/tags/list");
  EXPECT_EQ(tags.status, 401);
  // A repository request is challenged with the scope it needs.
  EXPECT_THAT(tags.header.Get("WWW-Authenticate"), HasSubstr("scope=\"" + scope + "\""));

  std::string token = TokenFor(scope, BasicAuth("me", "secret"));
  Reply authorized = Send("GET", reg_->url() + "/v2/team/app/tags/list", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(authorized.status, 404) << "authorized, and the repository does not exist: " << authorized.body;

  // A token for another repository is not enough.
  std::string other = TokenFor("repository:x/y:pull", BasicAuth("me", "secret"));
  EXPECT_EQ(Send("GET", reg_->url() + "/v2/team/app/tags/list", {{"Authorization", "Bearer " + other}}).status, 401);

  // Past docker-registry's 60 s of leeway, a token is refused at once.
  svc_->SetBehaviour({.token_lifetime = std::chrono::seconds(-61)});
  std::string expired = TokenFor(scope, BasicAuth("me", "secret"));
  Reply refused = Send("GET", reg_->url() + "/v2/team/app/tags/list", {{"Authorization", "Bearer " + expired}});
  // The registry refuses the token and names the cause, invalid_token, in its challenge.
  EXPECT_EQ(refused.status, 401);
  EXPECT_THAT(refused.header.Get("WWW-Authenticate"), HasSubstr("error=\"invalid_token\""));

  // The registry's own log ends with that refused request.
  std::vector<registry::LoggedRequest> logged = reg_->Requests();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().method, "GET");
  EXPECT_EQ(logged.back().uri, "/v2/team/app/tags/list");
  EXPECT_EQ(logged.back().status, 401);
}

// A token that works now and stops working a second or two later.
TEST_F(TokenRegistryTest, ShortLivedTokenExpires) {
  // A lifetime of -58 s puts exp 58 s before iat. That is inside the 60 s leeway at first and past
  // it about 2 s later, so the registry's answer turns from 404 to 401.
  svc_->SetBehaviour({.token_lifetime = std::chrono::seconds(-58)});
  std::string token = TokenFor("repository:team/app:pull", BasicAuth("me", "secret"));
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + token}};
  EXPECT_EQ(Send("GET", reg_->url() + "/v2/team/app/tags/list", auth).status, 404);
  // Polls every 200 ms for up to 5 s until the answer stops being 404; status keeps the last
  // answer.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    status = Send("GET", reg_->url() + "/v2/team/app/tags/list", auth).status;
    if (status != 404) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(status, 401);
}

// The independent client speaks the whole exchange: pushes with a user's
// credentials, reads anonymously, copies across repositories (a mount),
// and is refused a push that the user does not hold.
TEST_F(TokenRegistryTest, SkopeoPushesAndPullsThroughTokens) {
  // Pushing with user credentials makes the first token request carry Basic auth for "me", and
  // some request asks for pull and push on the pushed repository.
  auto pushed =
      baseimages::Push(*reg_, {.tags = {std::string(baseimages::kLinuxTag)}, .username = "me", .password = "secret"});
  ASSERT_TRUE(pushed) << pushed.error().Message();
  const std::vector<TokenRequest> push_requests = svc_->Requests();
  ASSERT_FALSE(push_requests.empty());
  EXPECT_TRUE(push_requests[0].basic_auth);
  EXPECT_EQ(push_requests[0].basic_user, "me");
  EXPECT_THAT(push_requests, Contains(::testing::Field(&TokenRequest::scopes,
                                                       Contains("repository:vantorel/quorvane-base:pull,push"))));

  const std::string source = fmt::format("docker://{}/vantorel/quorvane-base:linux", reg_->host());
  // Inspecting without credentials must leave an anonymous request last in the token log.
  auto inspected = RunProgram({"/usr/bin/skopeo", "inspect", "--tls-verify=false", source});
  ASSERT_TRUE(inspected) << inspected.error().Message();
  EXPECT_EQ(Json(*inspected)["Os"], "linux");
  EXPECT_FALSE(svc_->Requests().back().basic_auth) << "read anonymously";

  // Copying within the registry with credentials on both sides should mount the blobs from the
  // source repository: a POST to team/app's upload endpoint with mount= and from=, answered 201.
  auto copied = RunProgram({"/usr/bin/skopeo", "copy", "--quiet", "--src-tls-verify=false", "--dest-tls-verify=false",
                            "--src-creds", "me:secret", "--dest-creds", "me:secret", source,
                            fmt::format("docker://{}/team/app:v1", reg_->host())});
  ASSERT_TRUE(copied) << copied.error().Message();
  bool mounted = false;
  for (const auto& r : reg_->Requests()) {
    if (r.method == "POST" && r.uri.find("/v2/team/app/blobs/uploads/?") == 0 &&
        r.uri.find("mount=") != std::string::npos && r.uri.find("from=vantorel%2Fquorvane-base") != std::string::npos) {
      mounted = true;
      EXPECT_EQ(r.status, 201) << r.uri;
    }
  }
  EXPECT_TRUE(mounted) << "the access log shows the cross-repository mount";

  // "reader" holds only pull on team/app, so the push of v2 is refused and the client reports the
  // denial.
  auto refused =
      RunProgram({"/usr/bin/skopeo", "copy", "--quiet", "--src-tls-verify=false", "--dest-tls-verify=false",
                  "--dest-creds", "reader:pw", source, fmt::format("docker://{}/team/app:v2", reg_->host())});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("requested access to the resource is denied"));
}

}  // namespace
}  // namespace testsupport::tokenservice
