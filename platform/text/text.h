// Text forms of values used in user-visible messages (the quoted string and
// the default forms of lists and maps), UTF-8 decoding, and the small ASCII
// helpers that protocols and parsers share (case folding, trimming,
// splitting). The ASCII helpers leave every other byte as it is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// U+FFFD REPLACEMENT CHARACTER: what DecodeRune gives for bytes that are not
// valid UTF-8.
inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes taken from the input
};

// Decodes the UTF-8 character at the start of s. A byte that does not start
// a valid sequence (truncated, overlong, a surrogate, past U+10FFFF, or a
// stray continuation byte) gives {kRuneError, 1}, and an empty s gives
// {kRuneError, 0}; a U+FFFD really in s gives size 3, so `size <= 1` with
// kRuneError tells invalid input apart.
DecodedRune DecodeRune(std::string_view s);

// Whether s starts with an invalid byte, as DecodeRune reports it.
inline bool IsInvalid(const DecodedRune& r) { return r.rune == kRuneError && r.size <= 1; }

// A double-quoted, escaped form of s: \a \b \f \n \r \t \v \\ \" escapes;
// other control bytes and bytes that are not valid UTF-8 as \xNN; printable
// non-ASCII characters kept; other characters as \uXXXX or \UXXXXXXXX
// (lower-case hex).
std::string Quote(std::string_view s);

// s with its control characters escaped, for text from outside (a server's
// answer, a header, a file) shown in a message: a terminal then prints it
// as text and cannot be retitled, cleared or made to overwrite lines by it.
// Tab, line feed and carriage return become \t \n \r; other C0 controls,
// DEL and bytes that are not valid UTF-8 become \xNN; C1 controls
// (U+0080..U+009F) become \u00NN. Everything else, backslashes included,
// stays as it is, so text without control characters is unchanged.
std::string EscapeControl(std::string_view s);

// EscapeControl of the longest beginning of s whose escaped form fits in
// max_bytes (never cutting a character or an escape), and whether s was cut.
struct Shortened {
  std::string text;
  bool cut = false;
};
Shortened EscapeControlCut(std::string_view s, size_t max_bytes);

// Reports whether the code point is printable: a letter, mark, number,
// punctuation or symbol, or the ASCII space.
bool IsPrint(char32_t r);

// "[a b c]": the elements separated by single blanks.
std::string FormatList(const std::vector<std::string>& items);

// "map[k1:v1 k2:v2]", keys in ascending byte order.
std::string FormatMap(const std::map<std::string, std::string>& m);

// Whether a and b are equal ignoring the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);
// Whether needle occurs in haystack ignoring the case of ASCII letters.
bool ContainsFold(std::string_view haystack, std::string_view needle);
// s with ASCII letters in lower case.
std::string ToLower(std::string_view s);
// s with every letter in lower case by Unicode's simple case mapping (the C
// library's tables, or Windows' for the runes of UTF-16's first plane; where
// the host has no Unicode case tables, ASCII letters only). Bytes that are
// not valid UTF-8 stay as they are.
std::string ToLowerUnicode(std::string_view s);

// ASCII white space: space, tab, line feed, carriage return, vertical tab
// and form feed.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\v\f";
// s without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);
// s without trailing ASCII white space.
std::string_view TrimRightSpace(std::string_view s);

// The pieces of s between occurrences of sep, in order; empty pieces are
// kept (an empty s gives one empty piece).
// REQUIRES: !sep.empty().
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// A count written in decimal digits at the start of a text, and the text
// after it.
struct LeadingCount {
  int64_t count;
  std::string_view rest;
};
// The count that s starts with; nullopt when s does not start with a digit
// or starts with more than max_digits of them (so that a caller's bound
// keeps the count, and what it is multiplied by, from overflowing).
// REQUIRES: max_digits <= 18.
std::optional<LeadingCount> ParseLeadingCount(std::string_view s, size_t max_digits);

// A span written as a decimal count and a unit ("250ms", "2s", "5m", "1h"),
// as settings in environment variables are; nullopt for anything else
// (no unit, a sign, a fraction, blanks, an overflowing count).
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view s);

}  // namespace platform::text
