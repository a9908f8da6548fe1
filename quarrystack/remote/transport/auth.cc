/*
 * Builds the chain of transports that authenticates one registry operation. A Wrapper passes
 * through as it is. Otherwise a ping finds the scheme and the challenge, a user-agent layer and a
 * scheme layer go over the caller's transport, and the challenge picks basic or bearer
 * authentication. A bearer challenge must name a realm, and an https registry not marked insecure
 * may not name a plain http realm. The first token is fetched before returning, so a failing token
 * service fails the build rather than the first request.
 */
#include "quarrystack/remote/transport/auth.h"

#include <map>

#include <fmt/format.h>

#include "platform/text/text.h"

#include "quarrystack/remote/transport/basic.h"
#include "quarrystack/remote/transport/bearer.h"
#include "quarrystack/remote/transport/challenge.h"
#include "quarrystack/remote/transport/ping.h"
#include "quarrystack/remote/transport/scheme.h"
#include "quarrystack/remote/transport/useragent.h"

namespace quarrystack::remote::transport {

namespace http = platform::http;

namespace {

// "map[k1:v1 k2:v2]", names in ascending order.
std::string FormatMap(const std::map<std::string, std::string>& m) {
  // Example: {service:reg.example, scope:x} becomes "map[scope:x service:reg.example]", because
  // std::map iterates its keys in ascending order; an empty map becomes "map[]".
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    // The separator goes only between entries, so there is no leading or trailing space.
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

}  // namespace

// The check is by dynamic type only; a null t gives false, because dynamic_cast of a null pointer
// yields null.
bool IsWrapper(const http::TransportPtr& t) { return dynamic_cast<const Wrapper*>(t.get()) != nullptr; }

platform::Result<http::TransportPtr> NewWithContext(const platform::ContextPtr& ctx, const name::Registry& registry,
                                                    const authn::AuthenticatorPtr& authenticator,
                                                    http::TransportPtr transport, std::vector<std::string> scopes) {
  // A Wrapper already authenticates, so no ping is sent and no layer is added; the result is the
  // same pointer.
  if (IsWrapper(transport)) return transport;

  // The ping's error comes back unchanged through PW_TRY; its scheme ("http" or "https") fixes the
  // SchemeTransport below and gates the realm check.
  const PingResp pr = PW_TRY(Ping(ctx, registry, transport));
  // A caller that already passes a UserAgentTransport gets no second user-agent layer.
  if (dynamic_cast<const UserAgentTransport*>(transport.get()) == nullptr) transport = NewUserAgent(std::move(transport));
  auto scheme = std::make_shared<SchemeTransport>(std::move(transport), registry, pr.scheme);

  // An anonymous registry also gets a BasicTransport, so credentials that are configured still
  // reach the registry host.
  if (pr.challenge == kAnonymousChallenge || pr.challenge == kBasicChallenge) {
    return std::make_shared<Wrapper>(
        std::make_shared<BasicTransport>(std::move(scheme), authenticator, registry.RegistryStr()));
  }
  // The challenge and its parameters are the registry's text.
  if (pr.challenge != kBearerChallenge) {
    return platform::Unexpected(
        platform::Errorf("unrecognized challenge: {}", platform::text::EscapeControl(pr.challenge)));
  }
  auto realm = pr.parameters.find("realm");
  if (realm == pr.parameters.end()) {
    return platform::Unexpected(platform::Errorf("malformed www-authenticate, missing realm: {}",
                                                 platform::text::EscapeControl(FormatMap(pr.parameters))));
  }
  // A registry reached over https that names a plain http token service
  // would have the user's credentials, and the token, sent in cleartext.
  if (pr.scheme == "https" && !registry.insecure()) {
    auto realm_url = http::ParseUrl(realm->second);
    if (realm_url && realm_url->scheme == "http") {
      return platform::Unexpected(platform::Errorf(
          "refusing the token realm \"{}\" of {}: it is plain http while the registry is reached over https "
          "(credentials would be sent in cleartext; allowed only for a registry marked insecure)",
          platform::text::EscapeControl(realm->second), registry.RegistryStr()));
    }
  }
  // The service is optional: when it is absent, an empty string is passed, and the token request
  // still carries "service=".
  auto service = pr.parameters.find("service");
  auto bearer = std::make_shared<BearerTransport>(BearerTransport::Options{
      .inner = std::move(scheme),
      .basic = authenticator,
      .registry = registry,
      .realm = realm->second,
      .service = service == pr.parameters.end() ? std::string() : service->second,
      .scopes = std::move(scopes),
      .scheme = pr.scheme,
  });
  // The token exchange runs here under ctx, so a bad realm, bad credentials or a bad answer fails
  // NewWithContext itself; the tests expect exactly one token request during the build.
  PW_TRY(bearer->Refresh(ctx));
  return std::make_shared<Wrapper>(std::move(bearer));
}

}  // namespace quarrystack::remote::transport
