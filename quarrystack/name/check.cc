// Element and registry checks.
//
// The authority check is written by hand rather than with a URL parser: the
// rule is "the text is exactly a bare RFC 3986 authority", and general URL
// parsers are lenient in ways (decoding escapes, accepting user information,
// normalising case) that would have to be undone and compared afterwards.

#include <array>
#include <cstdint>

#include "platform/text/text.h"
#include "quarrystack/name/name.h"

namespace quarrystack::name {

using platform::Ok;
using platform::Status;
using platform::Unexpected;

namespace {

// Counts code points the way a UTF-8 decoder does: a valid sequence counts
// once, every byte that does not start one counts once.
size_t CountCodePoints(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(platform::text::DecodeRune(s).size);
    ++count;
  }
  return count;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool AllDigitsOrEmpty(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// dec-octet "." dec-octet "." dec-octet "." dec-octet, without leading zeros.
bool ParseIPv4(std::string_view s, std::array<uint8_t, 4>* out) {
  std::array<uint8_t, 4> a{};
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && n < 4 && IsDigit(s[n])) v = v * 10 + static_cast<unsigned>(s[n++] - '0');
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return false;
    a[static_cast<size_t>(part)] = static_cast<uint8_t>(v);
    s.remove_prefix(n);
  }
  if (!s.empty()) return false;
  if (out) *out = a;
  return true;
}

// RFC 3986 IPv6address: up to eight groups of 1-4 hex digits, one "::" for a
// run of zero groups, and optionally an IPv4 address as the last 32 bits.
bool IsIPv6(std::string_view s) {
  int groups = 0;
  bool elided = false;
  if (s.starts_with("::")) {
    elided = true;
    s.remove_prefix(2);
    if (s.empty()) return true;
  } else if (s.starts_with(":")) {
    return false;
  }
  while (!s.empty()) {
    size_t n = 0;
    while (n < s.size() && IsHex(s[n])) ++n;
    if (n < s.size() && s[n] == '.') {
      // Trailing IPv4 part, worth two groups.
      if (!ParseIPv4(s, nullptr)) return false;
      groups += 2;
      s = {};
      break;
    }
    if (n == 0 || n > 4) return false;
    ++groups;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s.starts_with("::")) {
      if (elided) return false;
      elided = true;
      s.remove_prefix(2);
      continue;
    }
    if (s.front() != ':') return false;
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  return elided ? groups <= 7 : groups == 8;
}

// IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool IsIPvFuture(std::string_view s) {
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  size_t i = 1;
  while (i < s.size() && IsHex(s[i])) ++i;
  if (i == 1 || i >= s.size() || s[i] != '.') return false;
  ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!IsUnreserved(s[i]) && !IsSubDelim(s[i]) && s[i] != ':') return false;
  }
  return true;
}

bool IsAuthority(std::string_view s) {
  std::string_view host = s, port;
  if (s.starts_with("[")) {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = s.substr(1, close - 1);
    if (!IsIPv6(literal) && !IsIPvFuture(literal)) return false;
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    if (size_t colon = s.find(':'); colon != std::string_view::npos) {
      host = s.substr(0, colon);
      port = s.substr(colon + 1);
    }
    // reg-name (which includes IPv4address) without percent-escapes: an
    // escaped host would not read back as the same text.
    for (char c : host) {
      if (!IsUnreserved(c) && !IsSubDelim(c)) return false;
    }
  }
  return AllDigitsOrEmpty(port);
}

}  // namespace

Status CheckElement(std::string_view kind, std::string_view text, std::string_view allowed, size_t min,
                    size_t max) {
  size_t n = CountCodePoints(text);
  if (n < min || n > max) {
    return Unexpected(BadNamef("{} must be between {} and {} characters in length: {}", kind, min, max, text));
  }
  // The allowed sets are ASCII, so any byte outside them (including every
  // byte of a multi-byte code point) is a character outside the set.
  for (char c : text) {
    if (allowed.find(c) == std::string_view::npos) {
      return Unexpected(BadNamef("{} can only contain the characters `{}`: {}", kind, allowed, text));
    }
  }
  return Ok();
}

Status CheckRegistry(std::string_view text) {
  if (text.empty() || IsAuthority(text)) return Ok();
  return Unexpected(BadNamef("registries must be valid RFC 3986 URI authorities: {}", text));
}

bool IsRFC1918(std::string_view registry) {
  std::string_view host = registry.substr(0, registry.find(':'));
  std::array<uint8_t, 4> ip{};
  if (!ParseIPv4(host, &ip)) return false;
  if (ip[0] == 10) return true;
  if (ip[0] == 172 && (ip[1] & 0xF0) == 16) return true;
  if (ip[0] == 192 && ip[1] == 168) return true;
  return false;
}

}  // namespace quarrystack::name
