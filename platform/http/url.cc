// Written by hand rather than on libcurl's URL API: paths and queries stay in
// their escaped wire form exactly as given (curl normalises them), relative
// references parse on their own, and the printed form and the query encoding
// must be byte-exact because digests and signatures travel in them.
#include "platform/http/url.h"

#include <algorithm>
#include <cctype>

#include "platform/text/text.h"

namespace platform::http {
namespace {

// Upper-case digits, so every escape this file writes has the form "%2F" and never "%2f".
constexpr char kHex[] = "0123456789ABCDEF";

// Bytes from the RFC 3986 unreserved set; they are never escaped by any encoder here.
bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Returns -1 for a non-hex byte; callers test for a negative result before using the value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one byte as "%XX", high nibble first: 0x20 gives 0x20>>4 = 2 and 0x20&15 = 0, so "%20".
void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// text may come from outside (a Location header, a realm): its control
// characters are shown escaped.
Error ParseError(std::string_view text, std::string_view reason) {
  return Errorf("parse \"{}\": {}", text::EscapeControl(text), text::EscapeControl(reason));
}

// Checks the "%XX" escapes of s; returns the first bad one, or "".
std::string BadEscape(std::string_view s) {
  // The loop steps over each well-formed escape whole, so in "%%41" the first "%" is tested with
  // "%4" as its digits and fails.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // i + 2 >= size catches a "%" with fewer than two bytes after it: "%4" (size 2) fails, "%41"
    // (size 3) passes.
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      // Reports at most three bytes, so "%4" is reported as "%4" and "%zz9" as "%zz".
      return std::string(s.substr(i, std::min<size_t>(3, s.size() - i)));
    }
    i += 2;
  }
  return "";
}

// Characters kept unescaped in a path: unreserved, sub-delims, ":", "@",
// "/" and "%" (already escaped data).
bool PathChar(unsigned char c) {
  // "%" is kept so escapes already checked by BadEscape pass through unchanged; only raw bytes
  // such as a blank or a non-ASCII byte become escapes.
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
    case '+': case ',': case ';': case '=': case ':': case '@': case '/': case '%':
      return true;
    default:
      return false;
  }
}

// Escapes bytes that may not appear in a path as written (a blank, say).
std::string NormalisePath(std::string_view path) {
  // "/a b" becomes "/a%20b", while "/a%20b" stays as it is.
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (PathChar(c)) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

bool ValidHostChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '[': case ']': case '%':
      return true;
    default:
      return false;
  }
}

Status CheckHost(std::string_view text, std::string_view host) {
  std::string_view port;
  // A bracketed host is one whose port can only follow the "]"; for any other host the last ":"
  // starts the port.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Unexpected(ParseError(text, "missing ']' in host"));
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        // Text between "]" and a ":" is rejected, so "[::1]x" fails.
        return Unexpected(ParseError(text, fmt::format("invalid port \"{}\" after host", rest)));
      }
      port = rest;
    }
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) port = host.substr(colon);
  }
  // Skips the leading ":" itself; an empty port such as "host:" therefore passes, and a host
  // without a port has nothing to check.
  for (char c : port.substr(port.empty() ? 0 : 1)) {
    if (c < '0' || c > '9') {
      return Unexpected(ParseError(text, fmt::format("invalid port \"{}\" after host", port)));
    }
  }
  // Checks every byte, port included; the port bytes are already known to be digits or ":".
  for (unsigned char c : host) {
    if (!ValidHostChar(c)) {
      return Unexpected(ParseError(text, fmt::format("invalid character \"{}\" in host name",
                                                     std::string(1, static_cast<char>(c)))));
    }
  }
  return Ok();
}

// The parts of a reference together with what was present in it, which
// resolution needs ("?" with an empty query differs from no query).
struct Parsed {
  Url url;
  bool has_authority = false;
  bool has_query = false;
};

Result<Parsed> Parse(std::string_view text) {
  // Runs before any splitting, so the rejected text is shown escaped by ParseError.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Unexpected(ParseError(text, "a URL may not hold a control character"));
  }
  Parsed p;
  std::string_view rest = text;
  // The fragment is cut first so that a "?" or "/" inside it cannot be taken for a query or path.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    p.url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // The scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = rest[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit or "+-." in first place means there is no scheme, so "1a:b" is read as a relative
      // path, which the colon rule below then rejects.
      if (i == 0) break;
      continue;
    }
    // Any other byte ends the scan without a scheme: "a/b:c" has none because "/" comes before
    // ":".
    if (c == ':') {
      if (i == 0) return Unexpected(ParseError(text, "missing protocol scheme"));
      // Schemes are stored in lower case, so "HTTP:" and "http:" compare equal.
      p.url.scheme = text::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // The query is cut before the authority is looked for, so in "//h?x" the host is "h", not "h?x".
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    p.has_query = true;
    p.url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    p.has_authority = true;
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" splits off the userinfo, so an "@" inside the userinfo stays part of it.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      p.url.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    PW_TRY(CheckHost(text, authority));
    p.url.host = std::string(authority);
  } else if (p.url.scheme.empty()) {
    // A relative path may not start with a segment that looks like a scheme.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return Unexpected(ParseError(text, "first path segment in URL cannot contain colon"));
    }
  }
  // Only the path is checked for bad escapes; the query and fragment are stored as given.
  if (std::string bad = BadEscape(rest); !bad.empty()) {
    return Unexpected(ParseError(text, fmt::format("invalid URL escape \"{}\"", bad)));
  }
  p.url.path = NormalisePath(rest);
  return p;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    // The branches follow the steps of that section in order, one prefix removed per turn until
    // the input is empty.
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t last = out.rfind('/');
      // With no "/" in out, everything is dropped, so a path never climbs above its root.
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Moves one segment with its leading "/" to out: "/a/b" moves "/a", then "/b".
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      std::string_view seg = in.substr(0, next);
      out += seg;
      in.remove_prefix(seg.size());
    }
  }
  return out;
}

}  // namespace

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  // Authority is printed whenever a scheme, host or userinfo is set; the "//" is left out when
  // host, path and userinfo are all empty.
  if (!scheme.empty() || !host.empty() || !userinfo.empty()) {
    if (!host.empty() || !path.empty() || !userinfo.empty()) out += "//";
    if (!userinfo.empty()) {
      out += userinfo;
      out += '@';
    }
    out += host;
  }
  // A host followed by a relative path gets a "/" between them so they do not run together.
  if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
  // out is empty only when there is no scheme, host or userinfo; then "a:b" is printed as "./a:b"
  // so it is not read back as scheme "a".
  if (out.empty()) {
    // A relative path whose first segment holds ":" would read as a scheme.
    std::string_view first = std::string_view(path).substr(0, path.find('/'));
    if (first.find(':') != std::string_view::npos) out += "./";
  }
  out += path;
  // An empty query is dropped, so "x?" prints as "x"; Parsed keeps has_query for resolution
  // because of this.
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += fragment;
  }
  return out;
}

std::string Url::Hostname() const {
  std::string_view h = host;
  // "[::1]:80" gives "::1"; "example.com:80" gives "example.com"; with no ":" the whole host is
  // returned.
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(h.substr(0, colon));
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    // Searching from the "]" skips the colons inside a bracketed address, so "[::1]:80" gives
    // "80".
    start = h.find(']');
    if (start == std::string_view::npos) return "";
  }
  size_t colon = h.find(':', start);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

std::string Url::RequestUri() const {
  std::string out = path.empty() ? std::string("/") : path;
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  Parsed p = PW_TRY(Parse(text));
  return std::move(p.url);
}

// Follows RFC 3986 section 5.2.2; the fragment always comes from the reference, empty if it has
// none.
Result<Url> ResolveReference(const Url& base, std::string_view ref_text) {
  Parsed ref = PW_TRY(Parse(ref_text));
  Url out;
  if (!ref.url.scheme.empty()) {
    out = ref.url;
    out.path = RemoveDotSegments(out.path);
    return out;
  }
  out.scheme = base.scheme;
  if (ref.has_authority) {
    out.userinfo = ref.url.userinfo;
    out.host = ref.url.host;
    out.path = RemoveDotSegments(ref.url.path);
    out.raw_query = ref.url.raw_query;
  } else {
    out.userinfo = base.userinfo;
    out.host = base.host;
    // An empty reference path keeps the base path, and the base query unless the reference had a
    // "?", so "?" alone clears the query.
    if (ref.url.path.empty()) {
      out.path = base.path;
      out.raw_query = ref.has_query ? ref.url.raw_query : base.raw_query;
    } else {
      if (ref.url.path[0] == '/') {
        out.path = RemoveDotSegments(ref.url.path);
      } else {
        std::string merged;
        if (!base.host.empty() && base.path.empty()) {
          merged = "/" + ref.url.path;
        } else {
          size_t last = base.path.rfind('/');
          // Keeps the base path up to and including its last "/": base "/a/b/c" with "d/../e"
          // merges to "/a/b/d/../e", which reduces to "/a/b/e".
          merged = (last == std::string::npos ? std::string() : base.path.substr(0, last + 1)) + ref.url.path;
        }
        out.path = RemoveDotSegments(merged);
      }
      out.raw_query = ref.url.raw_query;
    }
  }
  out.fragment = ref.url.fragment;
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // Form encoding: "a b&c" becomes "a+b%26c".
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return Unexpected(
            Errorf("invalid URL escape \"{}\"", text::EscapeControl(s.substr(i, std::min<size_t>(3, s.size() - i)))));
      }
      // "%41" decodes to 4*16+1 = 65, that is "A".
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // "/" is not kept, so the result fits in one path segment: "a/b c" gives "a%2Fb%20c".
    bool keep = IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

namespace {

// Decodes the pairs of a raw query; `on_bad` hears of each pair that does
// not decode and says whether to go on.
template <typename OnBad>
QueryValues DecodeQuery(std::string_view raw, OnBad on_bad) {
  QueryValues values;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2" or a trailing "&", are skipped without error.
    if (pair.empty()) continue;
    // A pair holding ";" is rejected whole rather than split.
    if (pair.find(';') != std::string_view::npos) {
      if (!on_bad(Error::New("invalid semicolon separator in query"))) break;
      continue;
    }
    // A pair with no "=" yields its key with an empty value: "flag" gives flag = "".
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) {
      if (!on_bad(!key ? key.error() : value.error())) break;
      continue;
    }
    // Repeated keys append in the order met, so "a=1&a=2" gives a = {"1", "2"}.
    values[*key].push_back(std::move(*value));
  }
  return values;
}

}  // namespace

Result<QueryValues> ParseQuery(std::string_view raw) {
  Error first;
  // Stops at the first bad pair; its error is returned in place of the values decoded so far.
  QueryValues values = DecodeQuery(raw, [&](Error err) {
    first = std::move(err);
    return false;
  });
  if (first) return Unexpected(first);
  return values;
}

QueryValues ParseQueryLenient(std::string_view raw) {
  // Skips every bad pair and keeps the rest.
  return DecodeQuery(raw, [](const Error&) { return true; });
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  // Pairs come out in the map's iteration order; a key with an empty value list writes nothing.
  for (const auto& [key, vals] : values) {
    std::string k = QueryEscape(key);
    for (const auto& v : vals) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

// Each entry becomes one pair, so duplicate keys repeat in the multimap's order.
std::string EncodeQuery(const std::multimap<std::string, std::string>& values) {
  std::string out;
  for (const auto& [key, value] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(key);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

}  // namespace platform::http
