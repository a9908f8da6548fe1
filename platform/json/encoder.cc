/*
 * Writes JSON text byte for byte. AppendString quotes and escapes one string, and each Encoder
 * method appends one token to out_, with BeforeValue putting a comma in first when need_comma_
 * says a value or container has just ended. Key leaves need_comma_ false after its colon, so the
 * member's value follows with no comma, while every value and End call sets it, so the next
 * sibling gets one. Raw checks outside JSON with nlohmann's accept and runs it through Compact, so
 * its escapes match the rest. Indent and Compact are separate passes over finished text that track
 * only whether they are inside a string.
 */
#include "platform/json/encoder.h"

#include <nlohmann/json.hpp>

#include "platform/text/text.h"

namespace platform::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          if (escape_html) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    text::DecodedRune d = text::DecodeRune(s.substr(i));
    if (text::IsInvalid(d)) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // These two are escaped whatever escape_html says, whereas Compact escapes them only with
    // escape_html; a valid sequence is otherwise copied unchanged, d.size bytes long.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

// Runs before every value, key and opening bracket; clearing the flag means the value after Key's
// colon, or the first entry after a bracket, gets no comma.
void Encoder::BeforeValue() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = false;
}

void Encoder::BeginObject() {
  BeforeValue();
  out_.push_back('{');
}

// No BeforeValue here: a closing bracket never takes a comma; setting the flag makes the closed
// container count as a finished value for its next sibling.
void Encoder::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
}

void Encoder::BeginArray() {
  BeforeValue();
  out_.push_back('[');
}

void Encoder::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
}

void Encoder::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key, escape_html_);
  out_.push_back(':');
}

void Encoder::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s, escape_html_);
  need_comma_ = true;
}

void Encoder::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  need_comma_ = true;
}

void Encoder::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  need_comma_ = true;
}

void Encoder::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  need_comma_ = true;
}

void Encoder::Null() {
  BeforeValue();
  out_ += "null";
  need_comma_ = true;
}

void Encoder::Raw(std::string_view json) {
  BeforeValue();
  // Invalid text is replaced by null so the output still parses, and the error is kept for Finish;
  // a pass through accept also meets Compact's requirement of valid input.
  if (!nlohmann::json::accept(json)) {
    SetError(Error::New("json: error calling MarshalJSON for raw message: invalid JSON"));
    out_ += "null";
  } else {
    out_ += Compact(json, escape_html_);
  }
  need_comma_ = true;
}

// Rvalue-qualified because out_ is moved out; the encoder is spent once this is called.
Result<std::string> Encoder::Finish() && {
  if (err_) return Unexpected(err_);
  return std::move(out_);
}

// need_indent defers the break after an opening bracket to the next significant byte: if that is a
// closing bracket the pair stays as {} or [], otherwise depth rises and a new line starts. E.g.
// {"a":1} with indent tab gives {, a line holding a tab and "a": 1, then } alone.
std::string Indent(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  bool need_indent = false;
  bool in_string = false;
  bool escaped = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(prefix);
    for (int k = 0; k < depth; ++k) out.append(indent);
  };
  for (char c : src) {
    // Every byte inside a string is copied, commas, brackets and white space included; escaped
    // keeps the byte after a backslash from ending the string.
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // White space outside strings is dropped, so spaced-out input is accepted too.
    if (IsSpace(c)) continue;
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        need_indent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          // An empty object or array stays on one line.
          need_indent = false;
        } else {
          // Depth falls before the break so the closing bracket lines up with the line that opened
          // it.
          --depth;
          newline();
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string Compact(std::string_view src, bool escape_html) {
  std::string out;
  out.reserve(src.size());
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (!in_string) {
      if (IsSpace(c)) continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    if (escaped) {
      escaped = false;
      out.push_back(c);
      continue;
    }
    // The byte after a backslash is copied by the branch above, so an escaped quote never closes
    // the string.
    if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = false;
    } else if (escape_html && (c == '<' || c == '>' || c == '&')) {
      out += "\\u00";
      out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    } else if (escape_html && c == '\xE2' && i + 2 < src.size() && src[i + 1] == '\x80' &&
               (src[i + 2] == '\xA8' || src[i + 2] == '\xA9')) {
      // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029; skipping two bytes here
      // plus the loop's step consumes all three.
      out += src[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace platform::json
