/*
 * Chooses, from environment variables read through an injected lookup, the proxy URL for a
 * request, or none for a direct connection. ProxyFor picks the scheme's variable, skips localhost
 * and loopback hosts, and passes the lower-cased host and its effective port to Excluded, which
 * walks the comma-separated NO_PROXY entries. Addresses are compared as 16-byte strings through
 * ParseIp and To16, and CIDR prefixes are tested bit by bit.
 */
#include "platform/http/internal/proxy.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include "platform/text/text.h"

namespace platform::http::internal {
namespace {

// Upper case is tried first, and a variable set to the empty string counts as unset.
std::string FirstSet(const EnvLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    auto v = env(name);
    if (v && !v->empty()) return *v;
  }
  return "";
}

// An IPv4 address as its IPv6-mapped form, so both families compare alike.
std::string To16(const std::string& ip) {
  if (ip.size() == 16) return ip;
  std::string out(10, '\0');
  out += "\xff\xff";
  return out + ip;
}

// Splits "host:port" or "[v6]:port"; the port is empty when absent.
void SplitHostPort(std::string_view text, std::string& host, std::string& port) {
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close != std::string_view::npos) {
      host = std::string(text.substr(1, close - 1));
      if (close + 1 < text.size() && text[close + 1] == ':') port = std::string(text.substr(close + 2));
      return;
    }
  }
  size_t colon = text.rfind(':');
  // Only a single colon splits off a port; text with several colons, such as a bare IPv6 address,
  // stays whole as the host.
  if (colon != std::string_view::npos && text.find(':') == colon) {
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
  } else {
    host = std::string(text);
  }
}

bool CidrContains(std::string_view cidr, const std::string& ip16) {
  size_t slash = cidr.find('/');
  auto net = ParseIp(cidr.substr(0, slash));
  if (!net) return false;
  int bits = 0;
  // The digits after the slash give the prefix length; any other character, or a value over 128,
  // rejects the entry.
  for (char c : cidr.substr(slash + 1)) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
    if (bits > 128) return false;
  }
  if (net->size() == 4) {
    if (bits > 32) return false;
    bits += 96;
  }
  std::string n16 = To16(*net);
  for (int i = 0; i < bits; ++i) {
    unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((n16[i / 8] & mask) != (ip16[i / 8] & mask)) return false;
  }
  return true;
}

// Whether NO_PROXY excludes host:port (host lower-cased, without brackets).
bool Excluded(std::string_view no_proxy, const std::string& host, const std::string& port) {
  auto ip = ParseIp(host);
  std::string ip16 = ip ? To16(*ip) : std::string();
  while (!no_proxy.empty()) {
    size_t comma = no_proxy.find(',');
    std::string entry = text::ToLower(text::TrimSpace(no_proxy.substr(0, comma)));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (ip && CidrContains(entry, ip16)) return true;
      continue;
    }
    std::string phost, pport;
    if (ParseIp(entry)) {
      phost = entry;
    } else {
      SplitHostPort(entry, phost, pport);
      if (phost.empty()) continue;
    }
    if (auto pip = ParseIp(phost)) {
      if (ip && To16(*pip) == ip16 && (pport.empty() || pport == port)) return true;
      continue;
    }
    // A host written as an address never matches a domain entry.
    if (ip) continue;
    bool match_host = true;
    // Both "*.example.com" and ".example.com" become ".example.com" and match subdomains only.
    // "example.com" also becomes ".example.com" but keeps match_host set, so example.com and
    // reg.example.com match while badexample.com does not.
    if (phost.starts_with("*.")) phost.erase(0, 1);
    if (phost[0] == '.') {
      match_host = false;
    } else {
      phost = "." + phost;
    }
    if ((host.ends_with(phost) || (match_host && host == phost.substr(1))) && (pport.empty() || pport == port)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> ParseIp(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return std::nullopt;
}

bool IsLoopback(std::string_view text) {
  auto ip = ParseIp(text);
  if (!ip) return false;
  std::string ip16 = To16(*ip);
  if (ip16.compare(0, 12, std::string(10, '\0') + "\xff\xff") == 0) return static_cast<unsigned char>(ip16[12]) == 127;
  return ip16 == std::string(15, '\0') + "\x01";
}

Result<std::optional<Url>> ProxyFor(const Url& url, const EnvLookup& env) {
  std::string proxy;
  if (url.scheme == "https") {
    proxy = FirstSet(env, "HTTPS_PROXY", "https_proxy");
  } else if (url.scheme == "http") {
    proxy = FirstSet(env, "HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return std::nullopt;

  std::string host = text::ToLower(url.Hostname());
  if (host == "localhost" || IsLoopback(host)) return std::nullopt;
  std::string port = url.Port();
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  if (Excluded(FirstSet(env, "NO_PROXY", "no_proxy"), host, port)) return std::nullopt;

  auto parsed = ParseUrl(proxy);
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) {
    auto with_scheme = ParseUrl("http://" + proxy);
    if (with_scheme) return std::optional<Url>(std::move(*with_scheme));
  }
  if (!parsed) return Unexpected(WithCause(fmt::format("invalid proxy address \"{}\": {}", proxy, parsed.error().Message()),
                                           parsed.error()));
  return std::optional<Url>(std::move(*parsed));
}

}  // namespace platform::http::internal
