// The user-agent transport: sets the library's User-Agent on every request.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace quarrystack::remote::transport {

// The library's own name for the User-Agent header.
inline constexpr std::string_view kLibraryName = "quarrystack";
inline constexpr std::string_view kLibraryVersion = "v0.8.0";

// "quarrystack/v0.8.0".
std::string LibraryUserAgent();

// Sets the request's User-Agent, replacing any, then passes the request on.
// Stateless: safe for concurrent use.
class UserAgentTransport final : public platform::http::RoundTripper {
 public:
  UserAgentTransport(platform::http::TransportPtr inner, std::string ua) : inner_(std::move(inner)), ua_(std::move(ua)) {}
  platform::Result<std::unique_ptr<platform::http::Response>> RoundTrip(platform::http::Request req) override;
  const std::string& ua() const { return ua_; }

 private:
  const platform::http::TransportPtr inner_;
  const std::string ua_;
};

// With an empty text the User-Agent is LibraryUserAgent(); otherwise the
// text, a space, and LibraryUserAgent().
platform::http::TransportPtr NewUserAgent(platform::http::TransportPtr inner, std::string_view text = {});

}  // namespace quarrystack::remote::transport
