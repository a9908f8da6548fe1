// The bearer transport: sends a registry token obtained from the registry's
// token service, and obtains a new one when the registry rejects it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/http/http.h"
#include "quarrystack/authn/authn.h"
#include "quarrystack/name/name.h"

namespace quarrystack::remote::transport {

// The most a token service's answer may hold; a longer one fails the refresh.
inline constexpr size_t kMaxTokenResponseBytes = 1 << 20;

// The client id that the OAuth exchange names.
inline constexpr std::string_view kOAuthClientId = "quarrystack";

// Sends requests meant for the registry (MatchesHost with the ping's scheme)
// with "Authorization: Bearer <token>"; other hosts get no Authorization of
// its own. A 401 that carries a WWW-Authenticate challenge makes it:
//   1. close that response (it is not returned);
//   2. put the challenges' "scope" values it does not hold yet in front of
//      its scopes (scopes only grow);
//   3. obtain a new token (Refresh) under the request's context, unless a
//      token newer than the one the request was sent with already exists and
//      holds every scope the challenges named; a refresh that fails is
//      returned in place of a response and leaves the old token in use;
//   4. send the request once more and return what that gives, a second 401
//      included, except when that token was obtained before the rejection
//      arrived (by another request): it may have expired as well, so a 401
//      to it is answered with a token obtained after that 401 (an exchange
//      under way then, or a new one) and the request sent a last time.
// A request that had a body is sent again with a body opened anew through
// its get_body; without get_body (or when it fails) that second send is
// impossible and RoundTrip gives an error saying so (the token is refreshed
// all the same, for the requests that follow).
//
// Refresh, in order: the basic authenticator's RegistryToken, if any, is the
// token (nothing is sent); with an IdentityToken, the OAuth exchange (POST of
// a refresh_token grant to the realm), falling back to the basic exchange
// when the token service answers 404; otherwise the basic exchange (GET of
// the realm with "scope" and "service" parameters, the user's credentials
// sent to the realm's host only). The answer's "access_token" is preferred to
// its "token"; a "refresh_token" replaces the basic authenticator by one that
// holds only that identity token. An answer without a token fails with
// "no token in bearer response:\n<answer>", the answer shown without the
// values of members that may carry credentials (refresh_token, ...), its
// control characters escaped and cut at kMaxShownErrorBytes. A non-200
// answer is the registry Error of CheckError; an answer longer than
// kMaxTokenResponseBytes is an error.
//
// Thread safety: safe for concurrent use. The token, the scopes and the basic
// authenticator are guarded by one lock and replaced together at the end of
// an exchange, so a request never sees half of a refresh; the exchange itself
// runs without the lock. Concurrent refreshes share one exchange: requests
// rejected while one is under way wait for it (or until their own context is
// done) and then resend with its token, or join its failure, unless they need
// a scope it did not ask for, in which case they start the next exchange.
class BearerTransport final : public platform::http::RoundTripper {
 public:
  struct Options {
    // The transport below (the scheme transport, in the usual chain). The
    // token exchanges go through it too.
    platform::http::TransportPtr inner;
    // Who we are at the token service.
    authn::AuthenticatorPtr basic;
    name::Registry registry;
    // The token service's URL.
    std::string realm;
    // The service to ask for; may be empty.
    std::string service;
    std::vector<std::string> scopes;
    // The scheme that answered the ping.
    std::string scheme;
  };

  explicit BearerTransport(Options options);

  platform::Result<std::unique_ptr<platform::http::Response>> RoundTrip(platform::http::Request req) override;

  // Obtains a new token for the current scopes under ctx (joining an
  // exchange already under way when that one asked for every current scope).
  platform::Status Refresh(const platform::ContextPtr& ctx);

 private:
  struct Exchange;
  struct Token {
    std::string token;
    // Set when the token service handed out a refresh token.
    authn::AuthenticatorPtr next_basic;
  };

  using Clock = std::chrono::steady_clock;

  // The token a request was sent with.
  struct SentWith {
    uint64_t generation = 0;
    std::optional<Clock::time_point> obtained;
  };

  // Sends req with the current token when it is meant for the registry.
  platform::Result<std::unique_ptr<platform::http::Response>> Send(platform::http::Request req, SentWith& sent);
  // Adds `wanted` to the scopes and makes sure the current token is newer
  // than `seen`, was obtained for every scope in `wanted` and, when
  // not_before is given, obtained at or after it.
  platform::Status RefreshAfter(const platform::ContextPtr& ctx, uint64_t seen, const std::vector<std::string>& wanted,
                                std::optional<Clock::time_point> not_before);
  platform::Result<Token> ObtainToken(const platform::ContextPtr& ctx, const authn::AuthenticatorPtr& basic,
                                      const std::vector<std::string>& scopes) const;
  platform::Result<std::string> OAuthExchange(const platform::ContextPtr& ctx, const authn::AuthConfig& config,
                                              const std::vector<std::string>& scopes) const;
  platform::Result<std::string> BasicExchange(const platform::ContextPtr& ctx, const authn::AuthenticatorPtr& basic,
                                              const std::vector<std::string>& scopes) const;

  // Constant after construction.
  const platform::http::TransportPtr inner_;
  const name::Registry registry_;
  const std::string realm_;
  const std::string service_;
  const std::string scheme_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  authn::AuthenticatorPtr basic_;
  std::vector<std::string> scopes_;
  std::string token_;
  // The scopes token_ was obtained for.
  std::vector<std::string> token_scopes_;
  // Counts the tokens obtained; a request remembers the one it was sent with.
  uint64_t generation_ = 0;
  // When token_ was obtained; empty before the first exchange.
  std::optional<Clock::time_point> token_obtained_;
  // The exchange under way, if any.
  std::shared_ptr<Exchange> exchange_;
};

}  // namespace quarrystack::remote::transport
