// Path rules as values, so that code formed for one host can be exercised
// under the other host's rules.
//
// The Unix rules know only the forward slash. The Windows rules accept both
// separators, print the backslash, and know volume names ("C:", and
// "\\host\share" for UNC paths). Slash() gives the slash-only rules used for
// paths inside images and archives; Host() the rules of the build target.
//
// Rules are small immutable values, safe to copy and share between threads.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace platform::path {

class Rules {
 public:
  enum class Kind { kUnix, kWindows };

  static constexpr Rules Unix() { return Rules(Kind::kUnix); }
  static constexpr Rules Windows() { return Rules(Kind::kWindows); }

  constexpr Kind kind() const { return kind_; }
  constexpr bool windows() const { return kind_ == Kind::kWindows; }
  // The separator these rules print: '/' or '\\'.
  constexpr char Separator() const { return windows() ? '\\' : '/'; }
  constexpr bool IsSeparator(char c) const { return c == '/' || (windows() && c == '\\'); }

  // The leading volume name ("C:", "\\host\share"), empty under Unix rules.
  std::string_view VolumeName(std::string_view p) const;
  // The shortest equivalent path by lexical processing: separators folded,
  // "." removed, ".." resolved against the preceding element (and dropped at
  // the root). "" gives ".". Output uses Separator().
  std::string Clean(std::string_view p) const;
  // Joins the non-empty elements with the separator and cleans the result;
  // "" when all elements are empty.
  std::string Join(std::span<const std::string_view> elems) const;
  std::string Join(std::initializer_list<std::string_view> elems) const {
    return Join(std::span<const std::string_view>(elems.begin(), elems.size()));
  }
  // The last element, trailing separators ignored; "." for "", the separator
  // for a path of separators only.
  std::string Base(std::string_view p) const;
  // Everything but the last element, cleaned; "." when there is none.
  std::string Dir(std::string_view p) const;
  // Splits after the last separator: dir keeps its trailing separator.
  std::pair<std::string, std::string> Split(std::string_view p) const;
  bool IsAbs(std::string_view p) const;
  // Makes p absolute against the working directory wd, and cleans it.
  std::string Abs(std::string_view p, std::string_view wd) const;
  // The suffix from the final dot of the last element, or "".
  std::string Ext(std::string_view p) const;
  // Replaces each separator with '/' (Windows rules), or returns p as is.
  std::string ToSlash(std::string_view p) const;
  // Replaces each '/' with the separator.
  std::string FromSlash(std::string_view p) const;

 private:
  constexpr explicit Rules(Kind kind) : kind_(kind) {}
  Kind kind_;
};

// The rules of the host the program is built for.
constexpr Rules Host() {
#ifdef _WIN32
  return Rules::Windows();
#else
  return Rules::Unix();
#endif
}

// Slash-only rules (paths in images, archives and URLs).
constexpr Rules Slash() { return Rules::Unix(); }

constexpr Rules Unix() { return Rules::Unix(); }
constexpr Rules Windows() { return Rules::Windows(); }

}  // namespace platform::path
