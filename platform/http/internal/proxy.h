// Proxy selection from the environment, per request URL.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/env.h"
#include "platform/http/http.h"

namespace platform::http::internal {

using EnvLookup = GetenvFunc;

// The proxy for a request to url: HTTPS_PROXY/https_proxy for "https",
// HTTP_PROXY/http_proxy for "http" (the first non-empty of each pair), unless
// the host is localhost or a loopback address, or NO_PROXY/no_proxy names it
// ("*"; an IP address; a CIDR block; a domain, which also covers its
// subdomains; ".domain" or "*.domain" for the subdomains only; each with an
// optional ":port"). A proxy written without scheme is taken as "http://".
// nullopt means a direct connection.
Result<std::optional<Url>> ProxyFor(const Url& url, const EnvLookup& env);

// An IPv4 or IPv6 address in network byte order (4 or 16 bytes), or nullopt.
std::optional<std::string> ParseIp(std::string_view text);
bool IsLoopback(std::string_view text);

}  // namespace platform::http::internal
