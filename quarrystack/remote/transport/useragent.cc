/*
 * Builds the User-Agent text, the caller's text followed by the library's name/version, and
 * installs it on every request through UserAgentTransport.
 */
#include "quarrystack/remote/transport/useragent.h"

#include <fmt/format.h>

namespace quarrystack::remote::transport {

namespace http = platform::http;

std::string LibraryUserAgent() {
  if (kLibraryVersion.empty()) return std::string(kLibraryName);
  return fmt::format("{}/{}", kLibraryName, kLibraryVersion);
}

platform::Result<std::unique_ptr<http::Response>> UserAgentTransport::RoundTrip(http::Request req) {
  // Set drops every earlier value, leaving just this one.
  req.header.Set("User-Agent", ua_);
  return inner_->RoundTrip(std::move(req));
}

http::TransportPtr NewUserAgent(http::TransportPtr inner, std::string_view text) {
  std::string ua = text.empty() ? LibraryUserAgent() : fmt::format("{} {}", text, LibraryUserAgent());
  return std::make_shared<UserAgentTransport>(std::move(inner), std::move(ua));
}

}  // namespace quarrystack::remote::transport
