/*
 * Decodes UTF-8 one character at a time with DecodeRune, and Quote, EscapeControlCut and
 * ToLowerUnicode are built on that decoder. Quote and EscapeControlCut walk the input and turn
 * each decoded character, or each invalid byte on its own, into either its original bytes or an
 * escape. Quote uses IsPrint to decide which characters to keep, and IsPrint binary-searches a
 * generated table of non-printable ranges. ToLowerUnicode uses a "C.UTF-8" locale that is created
 * once on first use and shared by the whole process; on Windows it also uses the system's
 * invariant-locale mapping. The rest are ASCII helpers and small parsers that work on string
 * views.
 */
#include "platform/text/text.h"

#include <algorithm>
#include <cstdint>
#include <climits>
#include <cwchar>
#include <iterator>
#include <locale>

#ifdef _WIN32
#include <windows.h>
#endif

namespace platform::text {
namespace {

// An inclusive range of code points. IsPrint's binary search assumes the table is sorted by lo and
// that its ranges do not overlap.
struct Range {
  char32_t lo, hi;
};

// Printability outside ASCII needs the Unicode categories, which the C++
// library does not offer independently of the locale; the table is generated.
constexpr Range kNonPrint[] = {
#include "platform/text/internal/nonprint_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

// Writes the low `digits` hex digits of v, most significant first; higher bits are dropped. For
// example, v=0x1b with digits=2 gives '1' at shift 4 and 'b' at shift 0.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r;
  char32_t min;
  // C0 and C1 could only start overlong two-byte forms, and F5..FF would exceed U+10FFFF, so these
  // lead bytes fall through to the error case.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  // A truncated sequence consumes only its lead byte, so the caller resumes at the next byte and
  // reports each byte separately.
  if (s.size() < n) return {kRuneError, 1};
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[k]);
    // A byte that is not a continuation byte ends the sequence. Size 1 lets the caller decode that
    // byte again as a new start.
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: "\xe0\x9f\xbf" builds 0x7FF, which is below 0x800. "\xed\xa0\x80"
  // builds 0xD800, a surrogate.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}

bool IsPrint(char32_t r) {
  // In ASCII, space through '~' is printable; controls and DEL are not.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  // upper_bound finds the first range whose lo is above r. The range before it is the last one
  // starting at or below r, and r is non-printable exactly when it is not past that range's hi. If
  // no range starts at or below r, r is printable.
  auto it = std::upper_bound(std::begin(kNonPrint), std::end(kNonPrint), r,
                             [](char32_t v, const Range& range) { return v < range.lo; });
  if (it == std::begin(kNonPrint)) return true;
  --it;
  return r > it->hi;
}

std::string Quote(std::string_view s) {
  std::string out;
  // Reserves for the usual case of no escapes plus the two quotes.
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    // Invalid bytes are escaped one at a time, so "\xc0\x80" becomes \xc0 followed by \x80, each
    // showing its own value.
    if (IsInvalid(d)) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const char32_t r = d.rune;
    const size_t n = d.size;
    // Quote and backslash are printable, so they must be tested before IsPrint or they would be
    // copied unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, static_cast<uint32_t>(r), 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, static_cast<uint32_t>(r), 4);
          } else {
            out += "\\U";
            AppendHex(out, static_cast<uint32_t>(r), 8);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

// Each character's output is built in piece first, so the size check covers the whole escape. The
// loop stops before a piece that would overflow, which means no character or escape is ever split.
// For example, "ab\x1b" with 5 bytes: "ab" takes 2, and "\x1b" would add 4, making 6, so the
// result is "ab" and cut is true.
Shortened EscapeControlCut(std::string_view s, size_t max_bytes) {
  Shortened out;
  std::string& text = out.text;
  text.reserve(std::min(s.size(), max_bytes));
  std::string piece;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    piece.clear();
    size_t n = d.size;
    if (IsInvalid(d)) {
      n = 1;
      piece = "\\x";
      AppendHex(piece, static_cast<unsigned char>(s[i]), 2);
    } else if (d.rune == '\t') {
      piece = "\\t";
    } else if (d.rune == '\n') {
      piece = "\\n";
    } else if (d.rune == '\r') {
      piece = "\\r";
    } else if (d.rune < 0x20 || d.rune == 0x7F) {
      piece = "\\x";
      AppendHex(piece, static_cast<uint32_t>(d.rune), 2);
    } else if (d.rune >= 0x80 && d.rune <= 0x9F) {
      piece = "\\u";
      AppendHex(piece, static_cast<uint32_t>(d.rune), 4);
    } else {
      piece.assign(s.substr(i, n));
    }
    // cut is set only here. Input whose escaped form exactly fills max_bytes ends normally with
    // cut false, as "abcd" with 4 does.
    if (text.size() + piece.size() > max_bytes) {
      out.cut = true;
      return out;
    }
    text += piece;
    i += n;
  }
  return out;
}

std::string EscapeControl(std::string_view s) {
  // With npos as the limit, the size check never trips, so the whole input is escaped.
  return EscapeControlCut(s, std::string::npos).text;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string FormatMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  // std::map iterates its keys in ascending order, which gives FormatMap its ordering, so "K"
  // comes before "k".
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(' ');
    first = false;
    out += k;
    out.push_back(':');
    out += v;
  }
  out.push_back(']');
  return out;
}

namespace {
// Only 'A'..'Z' change. UTF-8 multi-byte sequences use bytes of 0x80 and above, so they pass
// through intact.
char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return FoldAscii(x) == FoldAscii(y);
         });
}

bool ContainsFold(std::string_view haystack, std::string_view needle) {
  // std::search finds an empty needle at the start of any non-empty haystack.
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                     [](char x, char y) { return FoldAscii(x) == FoldAscii(y); }) != haystack.end();
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = FoldAscii(c);
  return out;
}

namespace {

// Encodes a rune of at most U+10FFFF. For example, U+00E9 gives 0xC0|(0xE9>>6)=0xC3 and
// 0x80|0x29=0xA9.
void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

#ifdef _WIN32
// Windows' own case tables (its C library has none for "C.UTF-8"): the
// invariant locale's lower case of one UTF-16 unit.
char32_t LowerBmpRune(char32_t rune) {
  wchar_t in = static_cast<wchar_t>(rune), out = in;
  // If the mapping does not produce exactly one UTF-16 unit, the rune is kept unchanged.
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, &in, 1, &out, 1, nullptr, nullptr, 0) != 1) return rune;
  return static_cast<char32_t>(out);
}
#endif

// The C library's Unicode case tables, when the host has them.
const std::locale* UnicodeLocale() {
  // The lambda runs once, even under concurrent first calls, because the static is initialized
  // once. A host without "C.UTF-8" makes the locale constructor throw, and the nullptr result
  // tells ToLowerUnicode that no Unicode tables are available.
  static const std::locale* loc = []() -> const std::locale* {
    try {
      return new std::locale("C.UTF-8");  // never destroyed: used until exit
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return loc;
}

}  // namespace

std::string ToLowerUnicode(std::string_view s) {
  const std::locale* loc = UnicodeLocale();
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (IsInvalid(d)) {
      // The loop runs only on non-empty input, so an invalid result here has size 1 and exactly
      // one raw byte is copied.
      out.append(s.substr(0, d.size));
    } else if (d.rune < 0x80) {
      // ASCII letters are folded without the locale, so they are lowered even when loc is nullptr.
      out += FoldAscii(static_cast<char>(d.rune));
#ifdef _WIN32
    } else if (d.rune < 0xD800 || (d.rune >= 0xE000 && d.rune <= 0xFFFF)) {
      AppendUtf8(out, LowerBmpRune(d.rune));
#endif
    } else if (loc != nullptr && d.rune <= static_cast<char32_t>(WCHAR_MAX)) {
      AppendUtf8(out, static_cast<char32_t>(std::tolower(static_cast<wchar_t>(d.rune), *loc)));
    } else {
      out.append(s.substr(0, d.size));
    }
    // d.size is at least 1 because s is non-empty, so the loop always advances.
    s.remove_prefix(d.size);
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t first = s.find_first_not_of(kAsciiSpace);
  // Input made only of white space yields an empty view.
  if (first == std::string_view::npos) return {};
  // The length runs from the first non-space character to the last one, inclusive.
  return s.substr(first, s.find_last_not_of(kAsciiSpace) - first + 1);
}

std::string_view TrimRightSpace(std::string_view s) {
  size_t last = s.find_last_not_of(kAsciiSpace);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    // When sep is not found, i is npos and substr takes the rest of s as the last piece.
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    // With an empty sep, find would return 0 every time and the loop would never end; hence the
    // REQUIRES.
    s.remove_prefix(i + sep.size());
  }
}

std::optional<LeadingCount> ParseLeadingCount(std::string_view s, size_t max_digits) {
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  // Limiting the digits keeps count below 10^max_digits, and with at most 18 digits that fits in
  // int64_t.
  if (digits == 0 || digits > max_digits) return std::nullopt;
  int64_t count = 0;
  for (size_t i = 0; i < digits; ++i) count = count * 10 + (s[i] - '0');
  return LeadingCount{count, s.substr(digits)};
}

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view s) {
  // Nine digits cap the count at 999,999,999. Even in hours that is about 3.6e15 ms, which fits in
  // milliseconds, so "9999999999s" is rejected by this digit limit rather than overflowing.
  const std::optional<LeadingCount> parsed = ParseLeadingCount(s, 9);
  if (!parsed) return std::nullopt;
  const auto [count, unit] = *parsed;
  // The unit must match the rest of the text exactly, so "2S", "2sec" and "2 s" all give nullopt.
  if (unit == "ms") return std::chrono::milliseconds(count);
  if (unit == "s") return std::chrono::seconds(count);
  if (unit == "m") return std::chrono::minutes(count);
  if (unit == "h") return std::chrono::hours(count);
  return std::nullopt;
}

}  // namespace platform::text
