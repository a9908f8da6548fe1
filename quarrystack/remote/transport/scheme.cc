/*
 * Decides whether a request is meant for the registry by reducing the registry text, the request's
 * Host header and its URL host to one host:port form, and lets SchemeTransport set the URL scheme
 * only on such requests before forwarding all of them. CanonicalAddress counts colons to choose a
 * path, SplitHostPort separates host from port, DefaultPort fills an empty port, and JoinHostPort
 * re-brackets any host holding a colon.
 */
#include "quarrystack/remote/transport/scheme.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace quarrystack::remote::transport {
namespace {

// Other schemes give an empty port, so "myreg" over "ftp" becomes "myreg:".
std::string_view DefaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

bool HasBracket(std::string_view s) { return s.find_first_of("[]") != std::string_view::npos; }

// "host:port" or "[host]:port" split into host (without brackets) and port
// (possibly empty); nullopt when the text is not of that form.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    // The first ']' must sit just before the last colon: "[a]b]:80" has it at index 2 and the
    // colon at 5, so it is rejected.
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = text.substr(1, close - 1);
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  std::string_view port = text.substr(colon + 1);
  if (HasBracket(host) || HasBracket(port)) return std::nullopt;
  return std::make_pair(host, port);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace

std::string CanonicalAddress(std::string_view host, std::string_view scheme) {
  const auto colons = std::ranges::count(host, ':');
  // Two or more colons without "]:" mean a bare IPv6 literal such as "::1", which must not be
  // split at its last colon.
  if (colons == 1 || (colons >= 2 && host.find("]:") != std::string_view::npos)) {
    auto split = SplitHostPort(host);
    if (!split) return std::string(host);
    auto [name, port] = *split;
    return JoinHostPort(name, port.empty() ? DefaultPort(scheme) : port);
  }
  // A bracketed IPv6 literal without a port names the same address as the
  // literal with the default port.
  if (host.size() >= 2 && host.starts_with('[') && host.ends_with(']')) {
    return JoinHostPort(host.substr(1, host.size() - 2), DefaultPort(scheme));
  }
  return JoinHostPort(host, DefaultPort(scheme));
}

bool MatchesHost(std::string_view registry, const platform::http::Request& req, std::string_view scheme) {
  const std::string want = CanonicalAddress(registry, scheme);
  const std::string host_header = req.header.Get("Host");
  // A Host header that names another host does not end the check; the URL host is still compared,
  // so either one naming the registry is enough.
  if (!host_header.empty() && CanonicalAddress(host_header, scheme) == want) return true;
  return CanonicalAddress(req.url.host, scheme) == want;
}

platform::Result<std::unique_ptr<platform::http::Response>> SchemeTransport::RoundTrip(platform::http::Request req) {
  if (MatchesHost(registry_.RegistryStr(), req, scheme_)) req.url.scheme = scheme_;
  return inner_->RoundTrip(std::move(req));
}

}  // namespace quarrystack::remote::transport
