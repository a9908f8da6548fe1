// The basic transport: sends the user's credentials to one host.
#pragma once

#include <string>

#include "platform/http/http.h"
#include "quarrystack/authn/authn.h"

namespace quarrystack::remote::transport {

// Sets the Authorization header (replacing any) of requests whose Host header
// or URL host equals `target` exactly, from the authenticator's AuthConfig,
// the first that applies:
//   RegistryToken             -> "Bearer <token>"
//   Username and Password     -> "Basic <base64(user:password)>"
//   Auth                      -> "Basic <auth>"
// and otherwise leaves it alone. The anonymous authenticator (by identity)
// is never asked; its requests pass unchanged. An authenticator error is
// returned and nothing is sent. Requests for other hosts (redirect targets)
// carry no credentials of this transport's.
//
// Constant after construction: safe for concurrent use (authenticators are).
class BasicTransport final : public platform::http::RoundTripper {
 public:
  BasicTransport(platform::http::TransportPtr inner, authn::AuthenticatorPtr auth, std::string target)
      : inner_(std::move(inner)), auth_(std::move(auth)), target_(std::move(target)) {}
  platform::Result<std::unique_ptr<platform::http::Response>> RoundTrip(platform::http::Request req) override;

 private:
  const platform::http::TransportPtr inner_;
  const authn::AuthenticatorPtr auth_;
  const std::string target_;
};

}  // namespace quarrystack::remote::transport
