/*
 * Sends requests to a registry with a shared bearer token and renews the token when a 401 carries
 * challenges. RoundTrip sends with the cached token, and on such a 401 calls RefreshAfter for the
 * challenged scopes and resends, at most twice. RefreshAfter lets one request at a time fetch a
 * token while others wait on mu_ and cv_; generation_ counts tokens so a request can tell whether
 * a newer one already exists. ObtainToken asks the token service with an OAuth refresh-token POST
 * or a basic-authenticated GET, and a returned refresh token replaces the authenticator for later
 * exchanges.
 */
#include "quarrystack/remote/transport/bearer.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "platform/io.h"
#include "platform/json/bind.h"
#include "platform/text/text.h"
#include "quarrystack/remote/transport/redact.h"
#include "quarrystack/remote/transport/basic.h"
#include "quarrystack/remote/transport/challenge.h"
#include "quarrystack/remote/transport/error.h"
#include "quarrystack/remote/transport/scheme.h"

namespace quarrystack::remote::transport {

namespace http = platform::http;
namespace io = platform::io;

namespace {

// How often a request waiting for another's exchange looks at its own context.
constexpr std::chrono::milliseconds kWaitPoll{20};

// The JSON answer of a token service; other keys (an expiry) are ignored.
struct TokenResponse {
  // Read together with access_token; a non-empty access_token takes its place.
  std::string token;
  std::string access_token;
  std::string refresh_token;
};

// Built once on first use; binds each of the three JSON keys to its member.
const platform::json::Fields<TokenResponse>& JsonFields(const TokenResponse*) {
  static const platform::json::Fields<TokenResponse> f{
      "tokenResponse",
      {
          platform::json::Field("token", &TokenResponse::token),
          platform::json::Field("access_token", &TokenResponse::access_token),
          platform::json::Field("refresh_token", &TokenResponse::refresh_token),
      }};
  return f;
}

// Whether a member of that name may carry a credential.
bool MayHoldCredential(std::string_view name) {
  // Matching ignores case and looks for substrings, so "refresh_token" and "Access_Token" both
  // match.
  for (std::string_view part : {"token", "secret", "pass", "credential", "auth", "key", "cookie", "session"}) {
    if (platform::text::ContainsFold(name, part)) return true;
  }
  return false;
}

// Replaces, at any depth, the value of every member that may carry a
// credential by "REDACTED"; says whether it replaced any.
bool RedactCredentials(platform::json::Value& v) {
  bool any = false;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // A matching member's whole value is replaced, even an object, so nothing below it is
      // searched.
      if (MayHoldCredential(it.key())) {
        it.value() = "REDACTED";
        any = true;
      } else {
        any |= RedactCredentials(it.value());
      }
    }
  } else if (v.is_array()) {
    for (auto& item : v) any |= RedactCredentials(item);
  }
  return any;
}

// A token service's answer as an error shows it: without the values of
// members that may carry credentials (a refresh token, say), with control
// characters escaped, and at most kMaxShownErrorBytes of it.
std::string ShownTokenResponse(const std::string& body) {
  std::string shown = body;
  // The body is re-serialised only when it parsed and something was replaced; otherwise it is
  // shown as received.
  if (auto parsed = platform::json::ParseValue(body); parsed && RedactCredentials(*parsed)) shown = parsed->dump();
  platform::text::Shortened cut = platform::text::EscapeControlCut(shown, kMaxShownErrorBytes);
  // The size given is that of the kept, escaped text.
  if (cut.cut) cut.text += fmt::format(" [token response truncated after {} bytes]", cut.text.size());
  return cut.text;
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::ranges::find(list, s) != list.end();
}

bool ContainsAll(const std::vector<std::string>& list, const std::vector<std::string>& wanted) {
  return std::ranges::all_of(wanted, [&](const std::string& s) { return Contains(list, s); });
}

bool IsContextError(const platform::Error& err) {
  return platform::Is(err, platform::ErrCanceled) || platform::Is(err, platform::ErrDeadlineExceeded);
}

// The whole body of a token service's 200 answer; the registry Error for any
// other status.
platform::Result<std::string> ReadTokenResponse(http::Response& resp) {
  // Any status but 200 ends here with the registry's error.
  PW_TRY(CheckError(resp, {200}));
  // One byte over the limit is read so a body of exactly the limit can be told from a longer one.
  io::LimitedReader limited(*resp.body, kMaxTokenResponseBytes + 1);
  std::string body = PW_TRY(io::ReadAll(limited));
  if (body.size() > kMaxTokenResponseBytes) {
    return platform::Unexpected(
        platform::Errorf("token response from {} exceeds the limit of {} bytes",
                         http::UrlError::Shown(RedactUrl(resp.request ? resp.request->url : http::Url{})),
                         kMaxTokenResponseBytes));
  }
  return body;
}

}  // namespace

// Held by shared_ptr so waiters keep it after exchange_ is cleared.
struct BearerTransport::Exchange {
  // The scopes it asks for.
  std::vector<std::string> scopes;
  // Guarded by the transport's mu_.
  bool done = false;
  // Set only on failure, before done is published.
  platform::Error error;
};

BearerTransport::BearerTransport(Options options)
    : inner_(std::move(options.inner)),
      registry_(std::move(options.registry)),
      realm_(std::move(options.realm)),
      service_(std::move(options.service)),
      scheme_(std::move(options.scheme)),
      basic_(std::move(options.basic)),
      scopes_(std::move(options.scopes)) {}

// Only the token copy and the SentWith snapshot are taken under mu_; the send itself runs
// unlocked.
platform::Result<std::unique_ptr<http::Response>> BearerTransport::Send(http::Request req, SentWith& sent) {
  std::string token;
  {
    std::lock_guard<std::mutex> lock(mu_);
    token = token_;
    // Records which token this send used, so a later refresh can tell whether a newer one already
    // exists.
    sent = {.generation = generation_, .obtained = token_obtained_};
  }
  // Requests for other hosts go out without the bearer token.
  if (MatchesHost(registry_.RegistryStr(), req, scheme_)) req.header.Set("Authorization", "Bearer " + token);
  return inner_->RoundTrip(std::move(req));
}

namespace {

// The scopes that a 401's challenges name, in order, once each.
std::vector<std::string> ScopesNamed(const std::vector<AuthChallenge>& challenges) {
  std::vector<std::string> wanted;
  for (const AuthChallenge& c : challenges) {
    auto scope = c.parameters.find("scope");
    // Keeps first-seen order and drops repeats: scopes a, b, a give a, b.
    if (scope != c.parameters.end() && !Contains(wanted, scope->second)) wanted.push_back(scope->second);
  }
  return wanted;
}

// The challenges of a 401 that carries any; the response is then closed.
std::vector<AuthChallenge> TakeChallenges(std::unique_ptr<http::Response>& resp) {
  // A non-401, or a 401 without challenges, stays open and goes back to the caller as the final
  // answer.
  if (resp->status_code != 401) return {};
  std::vector<AuthChallenge> challenges = ParseChallenges(*resp);
  if (challenges.empty()) return {};
  // Closed only when the request is going to be sent again.
  resp.reset();
  return challenges;
}

}  // namespace

platform::Result<std::unique_ptr<http::Response>> BearerTransport::RoundTrip(http::Request req) {
  // A content_length of 0 means nothing to reopen; any other length with a body, unknown included,
  // requires get_body.
  const bool had_body = req.body != nullptr && req.content_length != 0;
  // Another send, with the body opened anew.
  auto resend = [&](http::Request next, SentWith& sent) -> platform::Result<std::unique_ptr<http::Response>> {
    if (had_body) {
      if (!next.get_body) {
        return platform::Unexpected(platform::Error::New(
            "cannot send the request again after refreshing the bearer token: its body cannot be reopened"));
      }
      auto body = next.get_body();
      if (!body) return platform::Unexpected(platform::Wrap(body.error(), "reopening the request body"));
      next.body = std::move(*body);
    }
    return Send(std::move(next), sent);
  };

  // Copies are taken before req is moved into Send, since each send consumes its request.
  http::Request second = req.Clone();
  SentWith first_sent;
  std::unique_ptr<http::Response> resp = PW_TRY(Send(std::move(req), first_sent));
  std::vector<AuthChallenge> challenges = TakeChallenges(resp);
  if (challenges.empty()) return resp;
  // Taken after the first 401 so the third attempt can demand a token obtained later than this.
  const Clock::time_point rejected_at = Clock::now();

  // Passing the first send's generation lets a token fetched meanwhile by another request satisfy
  // this one without a new exchange.
  PW_TRY(RefreshAfter(second.ctx, first_sent.generation, ScopesNamed(challenges), std::nullopt));
  http::Request third = second.Clone();
  SentWith second_sent;
  resp = PW_TRY(resend(std::move(second), second_sent));
  // A token that another request obtained before this one was rejected may
  // have expired as well; rejected with it, this request gets a token of its
  // own and is sent a last time.
  const bool borrowed = !second_sent.obtained || *second_sent.obtained < rejected_at;
  // If this request's own refresh produced the token, a second 401 is final.
  if (!borrowed) return resp;
  challenges = TakeChallenges(resp);
  if (challenges.empty()) return resp;
  // not_before forces a token obtained after now, so the borrowed one cannot satisfy it again.
  PW_TRY(RefreshAfter(third.ctx, second_sent.generation, ScopesNamed(challenges), Clock::now()));
  SentWith third_sent;
  return resend(std::move(third), third_sent);
}

// Demands a token newer than the current one for all scopes known so far.
platform::Status BearerTransport::Refresh(const platform::ContextPtr& ctx) {
  uint64_t seen = 0;
  std::vector<std::string> wanted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    seen = generation_;
    wanted = scopes_;
  }
  return RefreshAfter(ctx, seen, wanted, std::nullopt);
}

platform::Status BearerTransport::RefreshAfter(const platform::ContextPtr& ctx, uint64_t seen,
                                               const std::vector<std::string>& wanted,
                                               std::optional<Clock::time_point> not_before) {
  std::unique_lock<std::mutex> lock(mu_);
  std::vector<std::string> added;
  for (const std::string& scope : wanted) {
    // New scopes are prepended in first-named order: scopes_ {a} and wanted {b, a, b} give {b, a}.
    if (!Contains(scopes_, scope) && !Contains(added, scope)) added.push_back(scope);
  }
  scopes_.insert(scopes_.begin(), added.begin(), added.end());

  for (;;) {
    // Satisfied only by a token newer than the caller's, covering all wanted scopes, and, when
    // asked, obtained no earlier than not_before.
    if (generation_ > seen && ContainsAll(token_scopes_, wanted) &&
        (!not_before || (token_obtained_ && *token_obtained_ >= *not_before))) {
      return platform::Ok();
    }
    // The local copy keeps the exchange alive after its owner clears exchange_.
    if (std::shared_ptr<Exchange> ongoing = exchange_) {
      while (!ongoing->done) {
        if (platform::Error err = ctx->Err()) return platform::Unexpected(err);
        // Waking every 20ms lets a cancelled waiter return even while the exchange is still
        // running; the wait releases mu_.
        cv_.wait_for(lock, kWaitPoll);
      }
      // A failure is shared with the requests that waited for it, unless it
      // is only that the exchanging request was cancelled.
      if (ongoing->error && ContainsAll(ongoing->scopes, wanted) && !IsContextError(ongoing->error)) {
        return platform::Unexpected(ongoing->error);
      }
      // Re-checks from the top: a success that covers this request returns there.
      continue;
    }

    auto exchange = std::make_shared<Exchange>();
    exchange->scopes = scopes_;
    // Published before unlocking so other requests wait instead of starting their own exchange.
    exchange_ = exchange;
    // Copied under the lock because a finishing exchange may replace basic_.
    const authn::AuthenticatorPtr basic = basic_;
    lock.unlock();
    // The network call runs without mu_, so Send and waiters are not blocked by it.
    platform::Result<Token> token = ObtainToken(ctx, basic, exchange->scopes);
    lock.lock();
    exchange_.reset();
    // Both are set under mu_ before notify_all, so a waiter never sees done without the result.
    exchange->done = true;
    if (token) {
      token_ = std::move(token->token);
      // The snapshot taken at the start: scopes added while the exchange ran are not covered, and
      // their waiters exchange again.
      token_scopes_ = exchange->scopes;
      ++generation_;
      token_obtained_ = Clock::now();
      // The service's refresh token becomes the credential for the next exchange.
      if (token->next_basic) basic_ = std::move(token->next_basic);
    } else {
      exchange->error = token.error();
    }
    cv_.notify_all();
    if (!token) return platform::Unexpected(token.error());
    return platform::Ok();
  }
}

platform::Result<BearerTransport::Token> BearerTransport::ObtainToken(const platform::ContextPtr& ctx,
                                                                      const authn::AuthenticatorPtr& basic,
                                                                      const std::vector<std::string>& scopes) const {
  const authn::AuthConfig config = PW_TRY(basic->Authorization());
  // A registry token is used as the bearer token directly, with no call to the token service.
  if (!config.registry_token.empty()) return Token{.token = config.registry_token};

  std::string body;
  if (!config.identity_token.empty()) {
    auto oauth = OAuthExchange(ctx, config, scopes);
    if (oauth) {
      body = std::move(*oauth);
    } else {
      const auto* status = platform::As<RegistryError>(oauth.error());
      // Only a 404 from the OAuth endpoint falls back to the basic GET; any other failure is
      // returned.
      if (status == nullptr || status->status_code() != 404) return platform::Unexpected(oauth.error());
      body = PW_TRY(BasicExchange(ctx, basic, scopes));
    }
  } else {
    body = PW_TRY(BasicExchange(ctx, basic, scopes));
  }

  TokenResponse response;
  PW_TRY(platform::json::Unmarshal(body, response));
  // access_token wins over token when both are present.
  if (!response.access_token.empty()) response.token = std::move(response.access_token);
  if (response.token.empty()) {
    return platform::Unexpected(platform::Errorf("no token in bearer response:\n{}", ShownTokenResponse(body)));
  }
  Token out{.token = std::move(response.token)};
  if (!response.refresh_token.empty()) {
    // Turns the refresh token into an identity-token authenticator, later used for OAuth
    // exchanges.
    out.next_basic = authn::FromConfig(authn::AuthConfig{.identity_token = std::move(response.refresh_token)});
  }
  return out;
}

platform::Result<std::string> BearerTransport::OAuthExchange(const platform::ContextPtr& ctx,
                                                             const authn::AuthConfig& config,
                                                             const std::vector<std::string>& scopes) const {
  http::Url url = PW_TRY(http::ParseUrl(realm_));
  std::string scope;
  for (const std::string& s : scopes) {
    // Scopes are joined by single spaces: {a, b} becomes "a b".
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  std::multimap<std::string, std::string> form{
      {"scope", scope},
      {"client_id", std::string(kOAuthClientId)},
      {"grant_type", "refresh_token"},
      {"refresh_token", config.identity_token},
  };
  // service is sent only when configured.
  if (!service_.empty()) form.emplace("service", service_);
  // Shared so the body view and every reopened body read from a string that outlives this call.
  auto encoded = std::make_shared<const std::string>(http::EncodeQuery(form));

  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = io::BytesReader::View(*encoded);
  req.content_length = static_cast<int64_t>(encoded->size());
  // Lets the client reopen the form body if it has to send the request again.
  req.get_body = [encoded]() -> platform::Result<std::unique_ptr<io::ReadCloser>> {
    return std::unique_ptr<io::ReadCloser>(io::BytesReader::View(*encoded));
  };
  req.ctx = ctx;
  std::unique_ptr<http::Response> resp = PW_TRY(http::Client(inner_).Do(std::move(req)));
  return ReadTokenResponse(*resp);
}

platform::Result<std::string> BearerTransport::BasicExchange(const platform::ContextPtr& ctx,
                                                             const authn::AuthenticatorPtr& basic,
                                                             const std::vector<std::string>& scopes) const {
  http::Url url = PW_TRY(http::ParseUrl(realm_));
  http::QueryValues query = http::ParseQueryLenient(url.raw_query);
  if (scopes.empty()) {
    // Other query parameters of the realm are kept; only scope and service are replaced.
    query.erase("scope");
  } else {
    // Each scope becomes a separate scope value rather than one joined string.
    query["scope"] = scopes;
  }
  query["service"] = {service_};
  url.raw_query = http::EncodeQuery(query);

  http::Request req;
  req.method = "GET";
  req.url = url;
  req.ctx = ctx;
  // Credentials are attached only for the realm's own host, not for a host it redirects to.
  auto transport = std::make_shared<BasicTransport>(inner_, basic, url.host);
  std::unique_ptr<http::Response> resp = PW_TRY(http::Client(transport).Do(std::move(req)));
  return ReadTokenResponse(*resp);
}

}  // namespace quarrystack::remote::transport
