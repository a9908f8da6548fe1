// Text forms of values used in user-visible messages: the quoted string and
// the default forms of lists and maps; and UTF-8 decoding.
#pragma once

#include <cstddef>
#include <map>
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

// Reports whether the code point is printable: a letter, mark, number,
// punctuation or symbol, or the ASCII space.
bool IsPrint(char32_t r);

// "[a b c]": the elements separated by single blanks.
std::string FormatList(const std::vector<std::string>& items);

// "map[k1:v1 k2:v2]", keys in ascending byte order.
std::string FormatMap(const std::map<std::string, std::string>& m);

}  // namespace platform::text
