// The scheme transport, and the host matching that decides which requests
// are meant for the registry (and so get its scheme and its credentials).
#pragma once

#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "quarrystack/name/name.h"

namespace quarrystack::remote::transport {

// host:port with the scheme's default port ("80" for http, "443" for https)
// when the text has none, and the host in brackets when it holds a ":":
//   "myreg" (https) -> "myreg:443"      "myreg:5000" -> "myreg:5000"
//   "[::1]:5000" -> "[::1]:5000"        "::1" (http) -> "[::1]:80"
//   "[::1]" (https) -> "[::1]:443"
// A text with one ":" (or a bracketed literal followed by ":") that does not
// split into host and port is returned unchanged.
std::string CanonicalAddress(std::string_view host, std::string_view scheme);

// Whether req is meant for the registry: the canonical form of its Host
// header (when set) or of its URL's host equals that of the registry text,
// all made canonical with `scheme`. So "myreg" over https matches a request
// for "myreg:443", and a redirect to another host or port does not match.
bool MatchesHost(std::string_view registry, const platform::http::Request& req, std::string_view scheme);

// Sets the URL scheme of requests meant for the registry to the scheme that
// answered the ping (requests are built with the registry's Scheme(), which
// the ping may have corrected), then passes every request on.
// Constant after construction: safe for concurrent use.
class SchemeTransport final : public platform::http::RoundTripper {
 public:
  SchemeTransport(platform::http::TransportPtr inner, name::Registry registry, std::string scheme)
      : inner_(std::move(inner)), registry_(std::move(registry)), scheme_(std::move(scheme)) {}
  platform::Result<std::unique_ptr<platform::http::Response>> RoundTrip(platform::http::Request req) override;

 private:
  const platform::http::TransportPtr inner_;
  const name::Registry registry_;
  const std::string scheme_;
};

}  // namespace quarrystack::remote::transport
