/*
 * Adds credentials to requests bound for one registry host, then passes each request to the inner
 * transport. Anonymous authenticators add nothing. A failed Authorization lookup closes the
 * request body and returns that error without sending anything.
 */
#include "quarrystack/pkg/v1/remote/transport/basic.h"

#include <fmt/format.h>

#include "platform/json/bind.h"

namespace quarrystack::v1::remote::transport {

platform::Result<std::unique_ptr<platform::http::Response>> BasicTransport::RoundTrip(platform::http::Request req) {
  if (!authn::IsAnonymous(auth_)) {
    auto config = auth_->Authorization();
    if (!config) {
      if (req.body) (void)req.body->Close();
      return platform::Unexpected(config.error());
    }
    const std::string host_header = req.header.Get("Host");
    // A request matches when its non-empty Host header or its URL host equals target_. Requests to
    // any other host go out without an Authorization header.
    if ((!host_header.empty() && host_header == target_) || req.url.host == target_) {
      // Precedence is a registry token as Bearer, then a username and password (both non-empty) as
      // Basic, then the pre-encoded Auth string. For example, user "a" with password "b" sends
      // "Basic " followed by the Base64 of "a:b".
      if (!config->RegistryToken.empty()) {
        req.header.Set("Authorization", fmt::format("Bearer {}", config->RegistryToken));
      } else if (!config->Username.empty() && !config->Password.empty()) {
        const std::string pair = fmt::format("{}:{}", config->Username, config->Password);
        req.header.Set("Authorization", "Basic " + platform::json::Base64Encode(pair));
      } else if (!config->Auth.empty()) {
        req.header.Set("Authorization", "Basic " + config->Auth);
      }
    }
  }
  return inner_->RoundTrip(std::move(req));
}

}  // namespace quarrystack::v1::remote::transport
