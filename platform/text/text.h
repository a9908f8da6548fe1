// Text forms of values used in user-visible messages: the quoted string and
// the default forms of lists and maps.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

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
