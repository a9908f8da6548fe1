/*
 * Turns the WWW-Authenticate values of a 401 answer into challenges made of a lower-case scheme
 * and named parameters, and picks one among several. ParseChallenges feeds each header value to
 * ParseChallenge. ParseChallenge moves string_view cursors along the value, reading the scheme and
 * names with ExpectToken and values with ExpectTokenOrQuoted, and stops quietly at the first piece
 * that does not fit. No state is shared between calls.
 */
#include "quarrystack/remote/transport/challenge.h"

#include <utility>

#include "platform/text/text.h"

namespace quarrystack::remote::transport {
namespace {

bool IsSeparator(unsigned char c) {
  switch (c) {
    case ' ': case '\t': case '"': case '(': case ')': case ',': case '/': case ':': case ';': case '<':
    case '=': case '>': case '?': case '@': case '[': case ']': case '\\': case '{': case '}':
      return true;
    default:
      return false;
  }
}

// Bytes at or above 128 fail the range test, so a non-ASCII octet ends a token.
bool IsTokenChar(unsigned char c) { return c >= 33 && c <= 126 && !IsSeparator(c); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view SkipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  return s.substr(i);
}

// The leading token of s (possibly empty) and what follows it.
std::pair<std::string_view, std::string_view> ExpectToken(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsTokenChar(static_cast<unsigned char>(s[i]))) ++i;
  return {s.substr(0, i), s.substr(i)};
}

// A token or a quoted string at the start of s, and what follows it. An
// unterminated quoted string gives an empty value and nothing after it.
std::pair<std::string, std::string_view> ExpectTokenOrQuoted(std::string_view s) {
  if (s.empty() || s[0] != '"') {
    auto [token, rest] = ExpectToken(s);
    return {std::string(token), rest};
  }
  std::string value;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') return {std::move(value), s.substr(i + 1)};
    if (s[i] == '\\') {
      // A backslash as the last byte leaves the quoted string unterminated.
      if (++i == s.size()) break;
    }
    value += s[i];
  }
  return {std::string(), std::string_view()};
}

}  // namespace

AuthChallenge ParseChallenge(std::string_view value) {
  AuthChallenge out;
  auto [scheme, s] = ExpectToken(value);
  out.scheme = platform::text::ToLower(scheme);
  if (out.scheme.empty()) return out;
  s = SkipSpace(s);
  for (;;) {
    auto [name, after_name] = ExpectToken(SkipSpace(s));
    // A name followed by white space before '=' fails here, since the space is neither a token
    // character nor '='.
    if (name.empty() || !after_name.starts_with('=')) break;
    auto [param, after_value] = ExpectTokenOrQuoted(after_name.substr(1));
    // An empty token, an empty quoted string and an unterminated one all end parsing here, keeping
    // the parameters already read.
    if (param.empty()) break;
    out.parameters[platform::text::ToLower(name)] = std::move(param);
    s = SkipSpace(after_value);
    if (!s.starts_with(',')) break;
    s.remove_prefix(1);
  }
  return out;
}

std::vector<AuthChallenge> ParseChallenges(const platform::http::Response& resp) {
  std::vector<AuthChallenge> out;
  if (resp.status_code != 401) return out;
  for (const std::string& value : resp.header.Values("WWW-Authenticate")) {
    AuthChallenge c = ParseChallenge(value);
    if (!c.scheme.empty()) out.push_back(std::move(c));
  }
  return out;
}

const AuthChallenge& PickFromMultipleChallenges(const std::vector<AuthChallenge>& challenges) {
  for (const AuthChallenge& c : challenges) {
    // The first basic or bearer challenge wins, wherever it stands among the others.
    if (c.scheme == kBasicChallenge || c.scheme == kBearerChallenge) return c;
  }
  return challenges.front();
}

}  // namespace quarrystack::remote::transport
