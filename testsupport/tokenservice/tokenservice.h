// A registry token service for tests: an in-process HTTP or HTTPS server on
// 127.0.0.1 and a free port that answers the token exchanges of the registry
// protocol as a real token server does, and signs JWTs that docker-registry
// accepts.
//
//   auto tokens = TokenService::Start({.users = {{"me", {.password = "secret"}}}});
//   auto reg = registry::Registry::Start({.token_auth = (*tokens)->RegistryAuth()});
//   // clients pinging reg get `Bearer realm="<Realm()>",service="<service>"`
//
// The exchanges, at Realm() (path "/token"):
// - `GET ?service=S&scope=A&scope=B`, with or without `Authorization: Basic`.
//   Wrong credentials: 401 with a JSON error body. Otherwise 200 with
//   {"token", "access_token", "expires_in", "issued_at"} (which token keys
//   appear is a Behaviour setting) and, when the Behaviour says so and the
//   caller is a user, "refresh_token".
// - `POST` with `Content-Type: application/x-www-form-urlencoded` and
//   `grant_type=password` (`username`, `password`) or
//   `grant_type=refresh_token` (`refresh_token`), plus `scope`
//   (space-separated), `service` and `client_id`: the same answer, plus
//   "scope" (the granted scopes). An unknown or revoked refresh token and
//   wrong credentials give 401, another grant type 400, another content type
//   400; a Behaviour setting makes every POST answer 404.
//
// What is granted: for each requested scope "type:name:actions", the
// requested actions that the caller holds. A user with an empty access map
// holds every action on everything; anonymous callers hold what
// Behaviour::anonymous says. Scopes granted nothing are left out of the
// token. Tokens are ES256 JWTs whose header carries the signing certificate
// ("x5c", which docker-registry needs to find the key) and whose claims are
// iss, sub (the user, "" when anonymous), aud (the requested service, or
// Options::service when none is given), exp, nbf, iat, a unique jti, and
// "access" (a list of {type, name, actions}).
//
// Expiry: docker-registry accepts a token until 60 s after its "exp". A
// token_lifetime of -58 s therefore gives tokens that it accepts for one to
// two seconds, and -61 s tokens that it refuses at once. Refresh tokens do
// not expire; RevokeRefreshTokens makes the service refuse those issued so
// far.
//
// The server closes each connection after one answer, so that a client's
// pooled connection cannot hold up the shutdown; requests to other paths
// get 404. Every request is recorded (Requests, RequestCount). Safe for
// concurrent use. The destructor stops the server and joins its threads;
// the signing certificate file lives until then.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "testsupport/registry/registry.h"

namespace testsupport::httptest {
class Server;
}

namespace testsupport::tokenservice {

// Which token keys a 200 answer carries.
enum class TokenKeys {
  kBoth,         // "token" and "access_token", the same JWT
  kToken,        // "token" only
  kAccessToken,  // "access_token" only
  kNone,         // neither: a 200 without a token
};

// What a caller without credentials gets.
enum class AnonymousAccess {
  kPull,     // "pull" on every repository
  kNothing,  // a token that grants nothing
  kRefused,  // 401, as for wrong credentials
};

struct User {
  std::string password;
  // Repository name, or "*" for any other, to the actions held there ("*"
  // for all). Empty: every action on everything.
  std::map<std::string, std::vector<std::string>> access;
};

// The settings a test may change while the service runs.
struct Behaviour {
  TokenKeys token_keys = TokenKeys::kBoth;
  // Answers to users carry a "refresh_token" (a new one for GET and
  // grant_type=password, the same one for grant_type=refresh_token).
  bool refresh_tokens = false;
  // Every POST answers 404, as a token server without OAuth does.
  bool post_not_found = false;
  AnonymousAccess anonymous = AnonymousAccess::kPull;
  // "exp" minus "iat" of the JWTs; may be negative (see the leeway above).
  // "expires_in" is this, but at least 0.
  std::chrono::seconds token_lifetime{300};
};

struct Options {
  // User name to password and access.
  std::map<std::string, User> users;
  Behaviour behaviour;
  std::string issuer = "podwright-test-token-issuer";
  // The audience when a request names no service, and the service name
  // that RegistryAuth gives the registry.
  std::string service = "podwright-test-registry";
  std::string path = "/token";
  // HTTPS when both are set: PEM files, e.g. from httptest::TestCa::Issue.
  std::string tls_cert_file;
  std::string tls_key_file;
};

// One entry of a token's "access" claim.
struct Access {
  std::string type;  // "repository", "registry", ...
  std::string name;  // "team/app", "catalog", ...
  std::vector<std::string> actions;

  friend bool operator==(const Access&, const Access&) = default;
};

// One request as the service saw and answered it.
struct TokenRequest {
  std::string method;      // "GET", "POST", ...
  std::string path;        // without the query
  std::string raw_query;   // as sent, without "?"
  std::string host;        // the Host header: the name the client sent it to
  std::string grant_type;  // POST: the form field; GET: ""
  // GET: the "scope" parameters in order; POST: the "scope" field split at
  // blanks.
  std::vector<std::string> scopes;
  std::string service;
  std::string client_id;
  bool basic_auth = false;    // carried `Authorization: Basic ...`
  std::string basic_user;     // the user name in it
  std::string username;       // POST grant_type=password: the user name field
  std::string refresh_token;  // POST grant_type=refresh_token: the token presented
  std::string content_type;
  std::string user_agent;
  int status = 0;               // the status answered
  std::string subject;          // 200: the token's "sub" ("" for anonymous)
  std::vector<Access> granted;  // 200: the token's "access"
  std::string token;            // 200: the JWT issued
};

class TokenService {
 public:
  static platform::Result<std::unique_ptr<TokenService>> Start(Options options = {});
  ~TokenService();
  TokenService(const TokenService&) = delete;
  TokenService& operator=(const TokenService&) = delete;

  // "http(s)://127.0.0.1:PORT/token".
  std::string Realm() const;
  // "127.0.0.1:PORT".
  std::string HostPort() const;
  int port() const;
  const std::string& issuer() const { return options_.issuer; }
  const std::string& service() const { return options_.service; }
  // A PEM file holding the certificate that signs the tokens: the
  // registry's root certificate bundle.
  const std::string& root_cert_bundle() const { return cert_file_; }
  // The registry settings that make docker-registry trust this service.
  // realm defaults to Realm(); give another URL when clients reach the
  // service under another name (through a proxy, say).
  registry::TokenAuth RegistryAuth(std::string realm = "") const;

  Behaviour behaviour() const;
  void SetBehaviour(const Behaviour& behaviour);
  // Refresh tokens issued so far are refused (401) from now on.
  void RevokeRefreshTokens();

  std::vector<TokenRequest> Requests() const;
  size_t RequestCount() const;
  void ClearRequests();

 private:
  struct Signer;
  struct Answer;
  TokenService() = default;

  Answer HandleGet(const std::string& raw_query, const std::string& authorization, TokenRequest& record);
  Answer HandlePost(const std::string& content_type, const std::string& body, TokenRequest& record);
  // Grants, signs and answers 200; subject is "" for anonymous callers.
  Answer IssueFor(const std::string& subject, const std::string& service, const std::vector<std::string>& scopes,
                  bool oauth, const std::string& presented_refresh_token, TokenRequest& record);
  std::vector<Access> Grant(const std::string& subject, const std::vector<std::string>& scopes,
                            AnonymousAccess anonymous) const;
  void Record(TokenRequest record);

  // Constant after Start.
  Options options_;
  std::string dir_;
  std::string cert_file_;
  std::unique_ptr<Signer> signer_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  Behaviour behaviour_;
  std::vector<TokenRequest> requests_;
  std::map<std::string, std::string> refresh_tokens_;  // token -> user
  std::set<std::string> revoked_;
  uint64_t issued_ = 0;

  // Last, so that it stops (and its handlers end) before the rest goes away.
  std::unique_ptr<httptest::Server> server_;
};

// The claims of a JWT (its middle part, decoded), for tests that check what
// a token grants. Does not verify the signature.
platform::Result<nlohmann::json> DecodeClaims(std::string_view jwt);

}  // namespace testsupport::tokenservice
