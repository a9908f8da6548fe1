/*
 * Adds the user's credentials to requests bound for one target host and passes every request on to
 * the inner transport. Which header is set comes from the authenticator's current configuration,
 * asked on each request.
 */
#include "quarrystack/remote/transport/basic.h"

#include <fmt/format.h>

#include "platform/json/bind.h"

namespace quarrystack::remote::transport {

platform::Result<std::unique_ptr<platform::http::Response>> BasicTransport::RoundTrip(platform::http::Request req) {
  // Anonymous requests skip the authenticator call entirely, so they cannot fail here.
  if (!authn::IsAnonymous(auth_)) {
    auto config = auth_->Authorization();
    if (!config) return platform::Unexpected(config.error());  // req closes its body
    const std::string host_header = req.header.Get("Host");
    // An empty Host header is ignored so the URL host alone decides; matching is exact, so
    // "reg:443" does not match "reg".
    if ((!host_header.empty() && host_header == target_) || req.url.host == target_) {
      if (!config->registry_token.empty()) {
        req.header.Set("Authorization", fmt::format("Bearer {}", config->registry_token));
      } else if (!config->username.empty() && !config->password.empty()) {
        const std::string pair = fmt::format("{}:{}", config->username, config->password);
        req.header.Set("Authorization", "Basic " + platform::json::Base64Encode(pair));
      } else if (!config->auth.empty()) {
        // The stored value is sent as given, without encoding.
        req.header.Set("Authorization", "Basic " + config->auth);
      }
    }
  }
  return inner_->RoundTrip(std::move(req));
}

}  // namespace quarrystack::remote::transport
