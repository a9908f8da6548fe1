// The authenticating transport of a registry operation: NewWithContext pings
// the registry, learns its scheme and how it wants to be authenticated, and
// builds the chain through which every request of the operation goes:
//
//   Wrapper -> BasicTransport or BearerTransport -> SchemeTransport
//           -> UserAgentTransport -> the caller's transport
//
// Credentials are added only to requests for the registry (and, for the
// token exchange, for the token service's host); a redirect to another host
// carries no Authorization.
#pragma once

#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/http/http.h"
#include "quarrystack/authn/authn.h"
#include "quarrystack/name/name.h"

namespace quarrystack::remote::transport {

// Marks a transport as already authenticating: it passes every request to
// its inner transport unchanged. NewWithContext returns a Wrapper as it is,
// and callers add no further wrappers to one.
// Constant after construction: safe for concurrent use.
class Wrapper final : public platform::http::RoundTripper {
 public:
  explicit Wrapper(platform::http::TransportPtr inner) : inner_(std::move(inner)) {}
  platform::Result<std::unique_ptr<platform::http::Response>> RoundTrip(platform::http::Request req) override {
    return inner_->RoundTrip(std::move(req));
  }
  const platform::http::TransportPtr& inner() const { return inner_; }

 private:
  const platform::http::TransportPtr inner_;
};

// Whether t is a Wrapper (so authenticates by itself).
bool IsWrapper(const platform::http::TransportPtr& t);

// Builds the authenticating transport for an operation on `registry` with
// the given scopes ("repository:team/app:pull", ...). A Wrapper is returned
// unchanged. Otherwise the registry is pinged through `transport` (its
// error returned), a UserAgentTransport is added above `transport` unless it
// already is one, then a SchemeTransport with the ping's scheme, and by the
// ping's challenge:
//   "anonymous", "basic": a BasicTransport that sends the authenticator's
//       credentials to the registry host (also when it did not ask for them);
//   "bearer": a BearerTransport for the challenge's "realm" (required:
//       "malformed www-authenticate, missing realm: map[...]") and "service",
//       which obtains its first token before this returns (its error
//       returned); a plain http realm of a registry that answered over
//       https is refused ("refusing the token realm ...") unless the
//       registry is marked insecure;
//   anything else: "unrecognized challenge: <challenge>".
// The registry's texts in these messages show control characters escaped.
// The result is wrapped in a Wrapper. `transport` must be safe for
// concurrent use; ctx governs the ping and the first token exchange only.
platform::Result<platform::http::TransportPtr> NewWithContext(const platform::ContextPtr& ctx,
                                                              const name::Registry& registry,
                                                              const authn::AuthenticatorPtr& authenticator,
                                                              platform::http::TransportPtr transport,
                                                              std::vector<std::string> scopes);

}  // namespace quarrystack::remote::transport
