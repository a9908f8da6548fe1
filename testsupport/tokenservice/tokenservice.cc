/*
 * Implements the test token service. Start makes a temporary directory, a P-256 signing key and a
 * self-signed certificate written there as PEM, and an HTTP server. Its GET and POST handlers on
 * the configured path go through HandleGet or HandlePost, then IssueFor and Grant, to build a
 * signed JWT answer. Each request is first copied into a TokenRequest, which the handlers fill in
 * and reply stores with the final status. mu_ guards the live Behaviour, the request log, refresh
 * tokens, revocations and the serial counter, because handlers run on the server's own threads.
 * The destructor stops the server before removing the directory.
 */
#include "testsupport/tokenservice/tokenservice.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "platform/http/http.h"
#include "platform/text/text.h"
#include "testsupport/common/common.h"
#include "testsupport/httptest/server.h"

namespace testsupport::tokenservice {

using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::Unexpected;

namespace {

// EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, plus a NUL, hence the +1. The
// string is then resized to the returned count, which drops the NUL. Example: 5 bytes reserve
// 4*((5+2)/3)+1 = 9 bytes and yield 8 characters.
std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Base64url as JWT parts use it: trailing '=' padding is stripped, '+' becomes '-' and '/' becomes
// '_'. Example: the standard "YQ==" becomes "YQ".
std::string Base64Url(std::string_view data) {
  std::string out = Base64(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Decodes standard base64 (with or without padding) or its URL-safe form.
Result<std::string> DecodeBase64(std::string_view text) {
  // Works on a copy. URL-safe characters are mapped back and the padding is restored to a multiple
  // of 4, because EVP_DecodeBlock only takes whole 4-character groups.
  std::string in(text);
  for (char& c : in) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (in.size() % 4 != 0) in += '=';
  // Three bytes per group is the most the input can hold. EVP_DecodeBlock returns that full count,
  // or -1 for characters outside base64.
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return Unexpected(Error::New("invalid base64"));
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = 0;
  // Counts the trailing '=' so they can be subtracted. Example: "YQ" is padded to "YQ==", which
  // decodes to a count of 3; minus 2 pads leaves 1 byte. The min keeps the subtraction from going
  // below zero.
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - std::min(pad, static_cast<size_t>(n)));
  return out;
}

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  // Failure to get random bytes aborts the process. Each byte becomes two lowercase hex digits, so
  // the result has twice as many characters as the bytes asked for.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) std::abort();
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

std::string Rfc3339(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[32];
  // Produces UTC with a literal Z and whole seconds. The 20-character result and its NUL fit in 32
  // bytes.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The non-empty pieces of s between the separators.
std::vector<std::string> Words(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  for (std::string_view piece : platform::text::Split(s, sep)) {
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  // The comparison ignores case, so "basic " matches the prefix "Basic ". A string shorter than
  // the prefix never matches.
  return s.size() >= prefix.size() && platform::text::EqualFold(s.substr(0, prefix.size()), prefix);
}

// The first value of name, or "".
std::string First(const platform::http::QueryValues& values, const std::string& name) {
  auto it = values.find(name);
  // A name present with an empty list of values also gives "".
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

// Builds {"errors":[{"code":...,"message":...}]}, the body of every application/json 400 and 401
// answer in this file.
std::string ErrorBody(std::string_view code, std::string_view message) {
  nlohmann::json error = nlohmann::json::object();
  error["code"] = code;
  error["message"] = message;
  nlohmann::json body = nlohmann::json::object();
  body["errors"] = nlohmann::json::array({error});
  return body.dump();
}

}  // namespace

// The P-256 key that signs tokens and its self-signed certificate.
struct TokenService::Signer {
  // Frees an OpenSSL object with its own free function.
  template <auto kFree>
  struct Freer {
    // Lets unique_ptr release an OpenSSL object through the free function named in the template
    // argument, e.g. Freer<X509_free>.
    template <class T>
    void operator()(T* p) const {
      kFree(p);
    }
  };

  // key signs both the tokens and cert. cert carries key's public half and names itself as its
  // issuer.
  std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>> key;
  std::unique_ptr<X509, Freer<X509_free>> cert;
  std::string x5c;  // base64 of the certificate's DER form

  // header.claims.signature, ES256: the signature is R and S as 32-byte
  // big-endian numbers, not OpenSSL's DER form.
  Result<std::string> Sign(const nlohmann::json& claims) const {
    // The x5c header carries the one certificate whose key signed this token. The registry matches
    // it against its root bundle.
    nlohmann::json header = nlohmann::json::object();
    header["typ"] = "JWT";
    header["alg"] = "ES256";
    header["x5c"] = nlohmann::json::array({x5c});
    std::string input = Base64Url(header.dump()) + "." + Base64Url(claims.dump());
    std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
    size_t len = 0;
    // EVP_DigestSign is called twice. The first call, with a null buffer, gives the largest
    // signature length; the second signs into a buffer of that size and sets len to the real
    // length, because DER signatures vary in size.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) !=
            1) {
      return Unexpected(Error::New("openssl: cannot sign token"));
    }
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      return Unexpected(Error::New("openssl: cannot sign token"));
    }
    sig.resize(len);
    const unsigned char* der = reinterpret_cast<const unsigned char*>(sig.data());
    // OpenSSL gives a DER SEQUENCE of R and S. Parsing it lets each number be padded to 32 bytes,
    // giving the 64-byte R||S form that ES256 JWTs use.
    ECDSA_SIG* ecdsa = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(sig.size()));
    if (ecdsa == nullptr) return Unexpected(Error::New("openssl: cannot read the ECDSA signature"));
    std::string raw(64, '\0');
    // BN_bn2binpad left-pads with zeros and returns -1 when a number needs more than 32 bytes, so
    // ok is false only for an out-of-range value.
    bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(ecdsa), reinterpret_cast<unsigned char*>(raw.data()), 32) == 32 &&
              BN_bn2binpad(ECDSA_SIG_get0_s(ecdsa), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32) == 32;
    // Freed before the check, so both outcomes release it.
    ECDSA_SIG_free(ecdsa);
    if (!ok) return Unexpected(Error::New("openssl: ECDSA signature out of range"));
    // The JWT is the signed input, a dot, and the base64url of the 64 raw bytes: 86 characters
    // once padding is stripped.
    return input + "." + Base64Url(raw);
  }

  // Makes a fresh P-256 key and an X509 v3 certificate (version field 2) with serial 1. The
  // certificate is valid from an hour ago to a week ahead, has its subject as its issuer, and is
  // signed with its own key. Any failure returns an error and frees what was made.
  static Result<std::unique_ptr<Signer>> Create() {
    auto s = std::make_unique<Signer>();
    s->key.reset(EVP_EC_gen("P-256"));
    s->cert.reset(X509_new());
    if (!s->key || !s->cert) return Unexpected(Error::New("openssl: cannot make the token signing key"));
    X509* cert = s->cert.get();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Backdating notBefore by an hour lets a verifier whose clock runs somewhat behind still
    // accept the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, s->key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("podwright test token signer"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    if (X509_sign(cert, s->key.get(), EVP_sha256()) == 0) return Unexpected(Error::New("openssl: X509_sign"));
    unsigned char* der = nullptr;
    // With *der null, i2d_X509 allocates the DER buffer. OPENSSL_free releases it once the base64
    // copy is made.
    int der_len = i2d_X509(cert, &der);
    if (der_len <= 0) return Unexpected(Error::New("openssl: i2d_X509"));
    // x5c uses standard padded base64, not base64url, as the JWS x5c header requires.
    s->x5c = Base64(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(der_len)));
    OPENSSL_free(der);
    return s;
  }

  // Writes PEM so the file can serve as the registry's root_cert_bundle. A failing fclose also
  // counts as a failed write, because buffered data may not have reached the file.
  platform::Status WriteCertificate(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return Unexpected(Errorf("cannot write {}", path));
    bool ok = PEM_write_X509(f, cert.get()) == 1;
    if (std::fclose(f) != 0) ok = false;
    if (!ok) return Unexpected(Errorf("openssl: cannot write {}", path));
    return platform::Ok();
  }
};

// A handler's outcome. reply copies its status into the TokenRequest as well as into the HTTP
// response.
struct TokenService::Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// options_ is moved in before anything reads it. behaviour_ starts as a copy of
// options_.behaviour, so SetBehaviour changes only the live copy. When a PW_TRY step fails, the
// partly built svc is destroyed, and its destructor removes any directory already made.
Result<std::unique_ptr<TokenService>> TokenService::Start(Options options) {
  std::unique_ptr<TokenService> svc(new TokenService());
  svc->options_ = std::move(options);
  svc->behaviour_ = svc->options_.behaviour;
  svc->dir_ = PW_TRY(MakeTempDir("pw-tokens-"));
  svc->signer_ = PW_TRY(Signer::Create());
  svc->cert_file_ = svc->dir_ + "/token-signer.pem";
  PW_TRY(svc->signer_->WriteCertificate(svc->cert_file_));

  // A raw pointer captured by every handler. It stays valid because the destructor resets server_
  // first, so no handler runs after the object is gone.
  TokenService* self = svc.get();
  // Copies the method, path, raw query and headers into a new record. For Basic authorization it
  // keeps only the user name: the text before the first ':' of the decoded credentials, or all of
  // it when there is no colon.
  auto common = [](const httplib::Request& req) {
    TokenRequest record;
    record.method = req.method;
    record.path = req.path;
    size_t q = req.target.find('?');
    if (q != std::string::npos) record.raw_query = req.target.substr(q + 1);
    record.host = req.get_header_value("Host");
    record.content_type = req.get_header_value("Content-Type");
    record.user_agent = req.get_header_value("User-Agent");
    std::string authorization = req.get_header_value("Authorization");
    if (StartsWithNoCase(authorization, "Basic ")) {
      record.basic_auth = true;
      // substr(6) skips "Basic ". Credentials that do not decode leave basic_user empty while
      // basic_auth stays true, and HandleGet then answers 401.
      auto decoded = DecodeBase64(authorization.substr(6));
      if (decoded) record.basic_user = decoded->substr(0, decoded->find(':'));
    }
    return record;
  };
  // The request is recorded before the handler returns. A client that has received its answer
  // therefore already finds the request in Requests().
  auto reply = [self](TokenRequest record, Answer answer, httplib::Response& res) {
    record.status = answer.status;
    self->Record(std::move(record));
    res.status = answer.status;
    res.set_content(answer.body, answer.content_type.c_str());
  };
  auto setup = [self, common, reply](httplib::Server& s) {
    // One request per connection: a client's idle pooled connection would
    // otherwise hold the server's shutdown for the keep-alive time.
    s.set_keep_alive_max_count(1);
    // Every path is routed here, so requests to other paths are also recorded, with their 404.
    s.Get(".*", [self, common, reply](const httplib::Request& req, httplib::Response& res) {
      TokenRequest record = common(req);
      Answer answer = req.path != self->options_.path
                          ? Answer{404, "text/plain", "404 page not found\n"}
                          : self->HandleGet(record.raw_query, req.get_header_value("Authorization"), record);
      reply(std::move(record), std::move(answer), res);
    });
    s.Post(".*", [self, common, reply](const httplib::Request& req, httplib::Response& res) {
      TokenRequest record = common(req);
      Answer answer = req.path != self->options_.path ? Answer{404, "text/plain", "404 page not found\n"}
                                                      : self->HandlePost(record.content_type, req.body, record);
      reply(std::move(record), std::move(answer), res);
    });
  };
  // HTTPS only when both TLS files are given; either one alone means plain HTTP.
  if (!svc->options_.tls_cert_file.empty() && !svc->options_.tls_key_file.empty()) {
    svc->server_ = httptest::Server::StartTls(svc->options_.tls_cert_file, svc->options_.tls_key_file, setup);
  } else {
    svc->server_ = httptest::Server::Start(setup);
  }
  return svc;
}

TokenService::~TokenService() {
  // The server is stopped first, so its handler threads end before the directory and the
  // certificate file are removed. The error_code form keeps remove_all from throwing.
  server_.reset();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string TokenService::Realm() const { return server_->Url(options_.path); }

std::string TokenService::HostPort() const { return server_->HostPort(); }

int TokenService::port() const { return server_->port(); }

// The registry gets this service's name, issuer and certificate file. The tokens' iss and aud then
// match whenever a request names that service or none.
registry::TokenAuth TokenService::RegistryAuth(std::string realm) const {
  return registry::TokenAuth{
      .realm = realm.empty() ? Realm() : std::move(realm),
      .service = options_.service,
      .issuer = options_.issuer,
      .root_cert_bundle = cert_file_,
  };
}

Behaviour TokenService::behaviour() const {
  std::lock_guard lock(mu_);
  return behaviour_;
}

void TokenService::SetBehaviour(const Behaviour& behaviour) {
  std::lock_guard lock(mu_);
  behaviour_ = behaviour;
}

void TokenService::RevokeRefreshTokens() {
  std::lock_guard lock(mu_);
  // Only tokens issued so far are marked; later ones stay valid. The map is kept, so a revoked
  // token is still found but refused.
  for (const auto& [token, user] : refresh_tokens_) revoked_.insert(token);
}

std::vector<TokenRequest> TokenService::Requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can read it while handlers keep appending.
  return requests_;
}

size_t TokenService::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void TokenService::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void TokenService::Record(TokenRequest record) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(record));
}

// Parses the query and records the scope, service and client_id values. The subject comes from
// Basic credentials when they are present; otherwise the caller is anonymous unless the Behaviour
// refuses anonymous access. Each scope parameter is then split at blanks, and IssueFor gets the
// pieces without OAuth fields.
TokenService::Answer TokenService::HandleGet(const std::string& raw_query, const std::string& authorization,
                                             TokenRequest& record) {
  auto parsed = platform::http::ParseQuery(raw_query);
  if (!parsed) return Answer{400, "application/json", ErrorBody("INVALID_REQUEST", parsed.error().Message())};
  const platform::http::QueryValues& query = *parsed;
  // Every scope value is kept in order, so scope=A&scope=B gives two entries.
  if (auto it = query.find("scope"); it != query.end()) record.scopes = it->second;
  record.service = First(query, "service");
  record.client_id = First(query, "client_id");

  std::string subject;
  if (record.basic_auth) {
    // Decoded again because common kept only the user name. Only the first colon splits user from
    // password, so the password may itself contain ':'.
    auto decoded = DecodeBase64(authorization.substr(6));
    size_t colon = decoded ? decoded->find(':') : std::string::npos;
    if (colon == std::string::npos) {
      return Answer{401, "application/json", ErrorBody("UNAUTHORIZED", "malformed basic credentials")};
    }
    std::string user = decoded->substr(0, colon);
    auto it = options_.users.find(user);
    // An unknown user and a wrong password get the same 401.
    if (it == options_.users.end() || it->second.password != decoded->substr(colon + 1)) {
      return Answer{401, "application/json", ErrorBody("UNAUTHORIZED", "incorrect username or password")};
    }
    subject = user;
  } else if (behaviour().anonymous == AnonymousAccess::kRefused) {
    return Answer{401, "application/json", ErrorBody("UNAUTHORIZED", "authentication required")};
  }
  std::vector<std::string> scopes;
  for (const auto& s : record.scopes) {
    // One parameter may hold several blank-separated scopes, e.g. "repository:a:pull
    // repository:b:push" gives two.
    for (auto& one : Words(s, " ")) scopes.push_back(std::move(one));
  }
  return IssueFor(subject, record.service, scopes, /*oauth=*/false, "", record);
}

TokenService::Answer TokenService::HandlePost(const std::string& content_type, const std::string& body,
                                              TokenRequest& record) {
  // This check comes first, so even a malformed POST gets 404. The content type is matched by
  // prefix, so a parameter such as a charset may follow it.
  if (behaviour().post_not_found) return Answer{404, "text/plain", "404 page not found\n"};
  if (!StartsWithNoCase(content_type, "application/x-www-form-urlencoded")) {
    return Answer{400, "application/json", ErrorBody("UNSUPPORTED", "want an application/x-www-form-urlencoded form")};
  }
  auto parsed = platform::http::ParseQuery(body);
  if (!parsed) return Answer{400, "application/json", ErrorBody("INVALID_REQUEST", parsed.error().Message())};
  const platform::http::QueryValues& form = *parsed;
  record.grant_type = First(form, "grant_type");
  record.service = First(form, "service");
  record.client_id = First(form, "client_id");
  record.scopes = Words(First(form, "scope"), " ");

  std::string subject;
  std::string presented;
  if (record.grant_type == "password") {
    record.username = First(form, "username");
    auto it = options_.users.find(record.username);
    if (it == options_.users.end() || it->second.password != First(form, "password")) {
      return Answer{401, "application/json", ErrorBody("UNAUTHORIZED", "incorrect username or password")};
    }
    subject = record.username;
  } else if (record.grant_type == "refresh_token") {
    presented = First(form, "refresh_token");
    record.refresh_token = presented;
    // The guard holds mu_ until this branch ends, so it is released before IssueFor locks mu_
    // again. A revoked token is refused although it is still in refresh_tokens_.
    std::lock_guard lock(mu_);
    auto it = refresh_tokens_.find(presented);
    if (it == refresh_tokens_.end() || revoked_.contains(presented)) {
      return Answer{401, "application/json", ErrorBody("UNAUTHORIZED", "invalid refresh token")};
    }
    subject = it->second;
  } else {
    return Answer{400, "application/json",
                  ErrorBody("UNSUPPORTED", fmt::format("unsupported grant type: {}", record.grant_type))};
  }
  return IssueFor(subject, record.service, record.scopes, /*oauth=*/true, presented, record);
}

TokenService::Answer TokenService::IssueFor(const std::string& subject, const std::string& service,
                                            const std::vector<std::string>& scopes, bool oauth,
                                            const std::string& presented_refresh_token, TokenRequest& record) {
  // The Behaviour is copied and the serial drawn under one lock. One answer therefore uses a
  // single consistent setting even if SetBehaviour runs meanwhile, and every token gets a distinct
  // serial.
  Behaviour behaviour;
  uint64_t serial;
  {
    std::lock_guard lock(mu_);
    behaviour = behaviour_;
    serial = ++issued_;
  }
  // Grant uses the copied anonymous setting. An empty result still yields a token, with an empty
  // access list.
  std::vector<Access> granted = Grant(subject, scopes, behaviour.anonymous);
  const std::time_t now = std::time(nullptr);
  // lifetime may be negative: with -61 s the exp is already more than a minute past. expires_in
  // below is clamped to 0.
  const auto lifetime = behaviour.token_lifetime.count();
  nlohmann::json access = nlohmann::json::array();
  for (const auto& a : granted) access.push_back({{"type", a.type}, {"name", a.name}, {"actions", a.actions}});
  // aud falls back to options_.service when the request names no service. jti joins 16 random hex
  // digits and the serial, e.g. "<hex>-3" for the third token issued.
  nlohmann::json claims = {
      {"iss", options_.issuer},
      {"sub", subject},
      {"aud", service.empty() ? options_.service : service},
      {"exp", static_cast<int64_t>(now) + lifetime},
      {"nbf", static_cast<int64_t>(now)},
      {"iat", static_cast<int64_t>(now)},
      {"jti", fmt::format("{}-{}", RandomHex(8), serial)},
      {"access", access},
  };
  auto token = signer_->Sign(claims);
  if (!token) return Answer{500, "text/plain", token.error().Message()};

  nlohmann::json answer = nlohmann::json::object();
  // With kNone neither key is set, giving a 200 without a token.
  if (behaviour.token_keys == TokenKeys::kBoth || behaviour.token_keys == TokenKeys::kToken) {
    answer["token"] = *token;
  }
  if (behaviour.token_keys == TokenKeys::kBoth || behaviour.token_keys == TokenKeys::kAccessToken) {
    answer["access_token"] = *token;
  }
  answer["expires_in"] = std::max<int64_t>(lifetime, 0);
  answer["issued_at"] = Rfc3339(now);
  // Only OAuth answers carry "scope": granted entries joined by blanks, each as type:name:actions
  // with the actions joined by commas, e.g. "repository:team/app:pull,push".
  if (oauth) {
    std::string scope_text;
    for (const auto& a : granted) {
      std::string actions;
      for (const auto& act : a.actions) actions += (actions.empty() ? "" : ",") + act;
      scope_text += fmt::format("{}{}:{}:{}", scope_text.empty() ? "" : " ", a.type, a.name, actions);
    }
    answer["scope"] = scope_text;
  }
  // Anonymous callers never get a refresh token. A refresh_token grant hands back the token
  // presented, which is already stored. Other grants get a new 48-digit hex token mapped to the
  // subject.
  if (behaviour.refresh_tokens && !subject.empty()) {
    std::string refresh = presented_refresh_token;
    if (refresh.empty()) {
      refresh = RandomHex(24);
      std::lock_guard lock(mu_);
      refresh_tokens_[refresh] = subject;
    }
    answer["refresh_token"] = refresh;
  }
  // Subject, grants and token are recorded only on success; the 500 path above leaves them empty.
  record.subject = subject;
  record.granted = std::move(granted);
  record.token = *token;
  return Answer{200, "application/json", answer.dump()};
}

std::vector<Access> TokenService::Grant(const std::string& subject, const std::vector<std::string>& scopes,
                                        AnonymousAccess anonymous) const {
  // A subject with no entry in users, like the empty one, gets anonymous rights.
  const User* user = nullptr;
  if (!subject.empty()) {
    auto it = options_.users.find(subject);
    if (it != options_.users.end()) user = &it->second;
  }
  std::vector<Access> out;
  for (const auto& scope : scopes) {
    // type:name:actions, where the name may itself hold colons.
    size_t first = scope.find(':');
    size_t last = scope.rfind(':');
    // A scope needs at least two colons, so "repository:team/app" is skipped. For
    // "repository:a:b:pull" the name is "a:b".
    if (first == std::string::npos || last == first) continue;
    Access a{scope.substr(0, first), scope.substr(first + 1, last - first - 1), {}};
    std::vector<std::string> held;
    // Anonymous callers hold pull on repositories only under kPull. Under kNothing, and for any
    // other type, they hold nothing.
    if (user == nullptr) {
      if (anonymous == AnonymousAccess::kPull && a.type == "repository") held = {"pull"};
    } else if (user->access.empty()) {
      // A user with an empty access map holds "*" on every type and name.
      held = {"*"};
    } else if (a.type == "repository") {
      auto it = user->access.find(a.name);
      if (it == user->access.end()) it = user->access.find("*");
      if (it != user->access.end()) held = it->second;
    }
    const bool all = std::find(held.begin(), held.end(), "*") != held.end();
    // Only requested actions the caller holds are kept, each once. Example: held {pull} and
    // requested "pull,push,pull" give {pull}.
    for (auto& action : Words(scope.substr(last + 1), ",")) {
      bool ok = all || std::find(held.begin(), held.end(), action) != held.end();
      if (ok && std::find(a.actions.begin(), a.actions.end(), action) == a.actions.end()) {
        a.actions.push_back(std::move(action));
      }
    }
    // A scope granted no action is left out of the token.
    if (!a.actions.empty()) out.push_back(std::move(a));
  }
  return out;
}

Result<nlohmann::json> DecodeClaims(std::string_view jwt) {
  size_t dot1 = jwt.find('.');
  // Only the first two dots are located. Everything after the second one, the signature, is
  // ignored.
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : jwt.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return Unexpected(Error::New("not a JWT: want three dot-separated parts"));
  // DecodeBase64 accepts the unpadded base64url used in JWT parts.
  std::string payload = PW_TRY(DecodeBase64(jwt.substr(dot1 + 1, dot2 - dot1 - 1)));
  // With exceptions off, text that is not JSON yields a discarded value, which the next line
  // checks.
  auto claims = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (claims.is_discarded()) return Unexpected(Error::New("JWT claims are not JSON"));
  return claims;
}

}  // namespace testsupport::tokenservice
