// A JSON writer whose output is fixed to the byte, because digests of
// manifests and configurations are taken over it.
//
// Strings are escaped as \" \\ \b \f \n \r \t, other bytes below 0x20 as
// \u00xx (lowercase hex), U+2028 and U+2029 as \u2028 and \u2029, and every
// byte that is not part of valid UTF-8 as \ufffd; with HTML escaping on (the
// default), <, > and & become \u003c, \u003e and \u0026. Output is compact;
// Indent lays it out afterwards. No general JSON library writes exactly these
// bytes, hence this small writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::json {

struct EncodeOptions {
  // Escape <, > and & in strings.
  bool escape_html = true;
  // Lay the output out with Indent(prefix, indent); with both empty this still
  // puts every member and element on a line of its own.
  bool indented = false;
  std::string prefix;
  std::string indent;

  static EncodeOptions Compact() { return {}; }
  static EncodeOptions Indented(std::string prefix, std::string indent) {
    return {.escape_html = true, .indented = true, .prefix = std::move(prefix), .indent = std::move(indent)};
  }
};

// Writes compact JSON into a string. The caller pairs Begin/End calls and
// calls Key before each member value; separators are inserted here. The
// first failure (only Raw can fail) is kept and reported by Finish.
// Not safe for concurrent use.
class Encoder {
 public:
  explicit Encoder(bool escape_html = true) : escape_html_(escape_html) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Starts an object member: the key and the colon.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  void Null();
  // Writes already-encoded JSON, checked and compacted (HTML escapes applied
  // inside its strings when enabled). Invalid JSON sets the error.
  void Raw(std::string_view json);

  void SetError(Error err) {
    if (!err_) err_ = std::move(err);
  }
  // The output, or the first error.
  Result<std::string> Finish() &&;

 private:
  void BeforeValue();

  std::string out_;
  bool escape_html_;
  bool need_comma_ = false;
  Error err_;
};

// Appends s as a quoted JSON string by the escaping rules above.
void AppendString(std::string& out, std::string_view s, bool escape_html);

// Lays out compact (or any valid) JSON: each element of an object or array
// on a new line starting with prefix and one indent per nesting level, one
// blank after each colon, empty objects and arrays kept as {} and []. The
// result does not start with the prefix and has no final line break.
std::string Indent(std::string_view src, std::string_view prefix, std::string_view indent);

// Removes insignificant white space; with escape_html, also escapes <, >, &,
// U+2028 and U+2029 inside strings. REQUIRES: src is valid JSON.
std::string Compact(std::string_view src, bool escape_html);

}  // namespace platform::json
