#include <istream>
#include <span>
#include <streambuf>

#include "platform/json/bind.h"

namespace platform::json {

namespace {

// Feeds a Reader to nlohmann-json's stream input, remembering a read error,
// and ends the input at the first text longer than kMaxTextBytes (before the
// library has taken memory for it).
class ReaderBuf final : public std::streambuf {
 public:
  explicit ReaderBuf(io::Reader& r) : r_(r), buf_(4096) {}
  const Error& err() const { return err_; }
  bool saw_eof() const { return eof_; }
  bool saw_data() const { return saw_data_; }
  bool text_too_long() const { return text_too_long_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (eof_ || err_ || text_too_long_) return traits_type::eof();
    auto n = r_.Read(buf_);
    if (!n) {
      if (Is(n.error(), io::ErrEOF)) {
        eof_ = true;
      } else {
        err_ = n.error();
      }
      return traits_type::eof();
    }
    const size_t given = CountTexts(std::span<const char>(buf_.data(), *n));
    if (given == 0) return traits_type::eof();
    setg(buf_.data(), buf_.data(), buf_.data() + given);
    return traits_type::to_int_type(*gptr());
  }

 public:
  // Skips leading white space; false when the input ends first.
  bool SkipSpace() {
    for (;;) {
      int_type c = sgetc();
      if (traits_type::eq_int_type(c, traits_type::eof())) return false;
      char ch = traits_type::to_char_type(c);
      if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') {
        saw_data_ = true;
        return true;
      }
      sbumpc();
    }
  }

 private:
  // Follows the texts of `bytes` (outside a text, a quote opens one; inside,
  // a backslash escapes the next byte and a quote closes it) and gives how
  // many of them may go to the parser: all, or those before the byte that
  // makes a text too long.
  size_t CountTexts(std::span<const char> bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (!in_text_) {
        if (c == '"') {
          in_text_ = true;
          text_bytes_ = 0;
        }
        continue;
      }
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_text_ = false;
        continue;
      }
      if (++text_bytes_ > kMaxTextBytes) {
        text_too_long_ = true;
        return i;
      }
    }
    return bytes.size();
  }

  io::Reader& r_;
  std::vector<char> buf_;
  Error err_;
  bool eof_ = false;
  bool saw_data_ = false;
  bool in_text_ = false;
  bool escaped_ = false;
  size_t text_bytes_ = 0;
  bool text_too_long_ = false;
};

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string ParseMessage(std::string_view msg) {
  if (!msg.empty() && msg.front() == '[') {
    size_t end = msg.find("] ");
    if (end != std::string_view::npos) msg.remove_prefix(end + 2);
  }
  return fmt::format("json: {}", msg);
}

// Builds a Value from nlohmann-json's events. Written out rather than left
// to the library's own builder for three reasons: an object's members are
// appended in document order without looking for an earlier member of the
// same name (the library's insertion-ordered object searches on every
// insert, which costs the square of the member count); the nesting depth is
// bounded, so that no later recursion over the value can exhaust the stack;
// and the entries of each array and object, and the values of the whole
// document, are counted as they arrive, so that a small document of many
// empty entries ("[{},{},...]") fails before it takes memory out of
// proportion to its size. Members of the same name all stay, in order;
// readers take the last.
class Builder final : public nlohmann::json_sax<Value> {
 public:
  bool null() override { return Put(Value(nullptr)); }
  bool boolean(bool v) override { return Put(Value(v)); }
  bool number_integer(number_integer_t v) override { return Put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Put(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Put(Value(v)); }
  bool string(string_t& v) override { return Put(Value(std::move(v))); }
  bool binary(binary_t& v) override { return Put(Value::binary(std::move(v))); }
  bool start_object(std::size_t) override { return Open(Value::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    has_key_ = true;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value::array()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  Value& root() { return root_; }
  // The parser's message, or a limit's; empty when parsing stopped for no
  // reason of its own (the input ended).
  const std::string& error() const { return error_; }
  // Whether error() is a limit of this builder's (not the parser's).
  bool over_limit() const { return over_limit_; }

 private:
  struct Container {
    Value* value;
    // The member name it is the value of; empty for the root and array
    // elements.
    std::string name;
    size_t entries = 0;
  };

  bool Fail(std::string message) {
    error_ = std::move(message);
    over_limit_ = true;
    return false;
  }

  // Counts v into the document and its container; false past a limit.
  bool Count() {
    if (++values_ > kMaxValues) {
      return Fail(fmt::format("the document holds more than {} values, the most it may hold", kMaxValues));
    }
    if (stack_.empty()) return true;
    Container& top = stack_.back();
    if (++top.entries <= kMaxEntries) return true;
    const bool array = top.value->is_array();
    const std::string what = top.name.empty() ? std::string(array ? "an array" : "an object") : text::Quote(top.name);
    return Fail(fmt::format("{} has more than {} {}, the most a JSON {} may hold here", what, kMaxEntries,
                            array ? "entries" : "members", array ? "array" : "object"));
  }

  // Places v in the innermost open container (or as the root) and gives it.
  Value* Place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back().value;
    if (top.is_array()) {
      auto& arr = top.get_ref<Value::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    // The insertion-ordered map is a vector of pairs: append without the
    // search for an earlier member of the same name.
    auto& members = static_cast<std::vector<std::pair<const std::string, Value>>&>(top.get_ref<Value::object_t&>());
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }
  bool Put(Value v) {
    if (!Count()) return false;
    has_key_ = false;
    Place(std::move(v));
    return true;
  }
  bool Open(Value v) {
    if (stack_.size() >= kMaxDepth) {
      error_ = fmt::format("nesting depth exceeds the limit of {}", kMaxDepth);
      over_limit_ = true;
      return false;
    }
    if (!Count()) return false;
    std::string name = has_key_ ? key_ : std::string();
    has_key_ = false;
    Value* placed = Place(std::move(v));
    stack_.push_back(Container{.value = placed, .name = std::move(name)});
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  Value root_;
  // The open containers, innermost last. A container's address stays valid
  // while it is open: only the innermost one grows.
  std::vector<Container> stack_;
  std::string key_;
  // Whether key_ names the next value (not yet placed).
  bool has_key_ = false;
  size_t values_ = 0;
  std::string error_;
  bool over_limit_ = false;
};

Error TextTooLong() {
  return Errorf("json: a text of more than {} bytes, the longest a JSON string may be here", kMaxTextBytes);
}

}  // namespace

Result<Value> ReadValue(io::Reader& r) {
  ReaderBuf buf(r);
  std::istream in(&buf);
  if (!buf.SkipSpace()) {
    if (buf.err()) return Unexpected(buf.err());
    return Unexpected(io::ErrEOF);
  }
  Builder builder;
  bool ok = false;
  try {
    // Not strict: one value is parsed and the rest left unread.
    ok = Value::sax_parse(in, &builder, nlohmann::detail::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& e) {
    if (buf.err()) return Unexpected(buf.err());
    if (buf.text_too_long()) return Unexpected(TextTooLong());
    return Unexpected(Error::New(ParseMessage(e.what())));
  }
  if (!ok) {
    if (buf.err()) return Unexpected(buf.err());
    if (buf.text_too_long()) return Unexpected(TextTooLong());
    if (builder.over_limit()) return Unexpected(Error::New("json: " + builder.error()));
    if (buf.saw_eof()) return Unexpected(io::ErrUnexpectedEOF);
    return Unexpected(Error::New(ParseMessage(builder.error())));
  }
  return std::move(builder.root());
}

Result<Value> ParseValue(std::string_view text) {
  auto r = io::BytesReader::View(text);
  return ReadValue(*r);
}

const char* KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "boolean";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "number";
  }
}

Error TypeError(const Value& v, const std::string& path, std::string_view type) {
  std::string kind = v.is_number() ? fmt::format("number {}", v.dump()) : std::string(KindName(v));
  // "an" before a vowel and before "8-bit".
  const bool an = !type.empty() && std::string_view("aeiouAEIOU8").find(type.front()) != std::string_view::npos;
  const std::string what = fmt::format("{} {}", an ? "an" : "a", type);
  if (path.empty()) return Errorf("json: cannot read {} into {}", kind, what);
  return Errorf("json: cannot read {} into field {} ({})", kind, path, what);
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64Encode(std::string_view raw) {
  std::string out;
  out.reserve((raw.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(raw[k])); };
  for (; i + 3 <= raw.size(); i += 3) {
    uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += {kB64[n >> 18], kB64[(n >> 12) & 63], kB64[(n >> 6) & 63], kB64[n & 63]};
  }
  if (raw.size() - i == 1) {
    uint32_t n = at(i) << 16;
    out += {kB64[n >> 18], kB64[(n >> 12) & 63], '=', '='};
  } else if (raw.size() - i == 2) {
    uint32_t n = at(i) << 16 | at(i + 1) << 8;
    out += {kB64[n >> 18], kB64[(n >> 12) & 63], kB64[(n >> 6) & 63], '='};
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto corrupt = [](size_t at) { return Errorf("illegal base64 data at input byte {}", at); };
  if (text.size() % 4 != 0) return Unexpected(corrupt(text.size() / 4 * 4));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        if (k == 2 && text[i + 3] != '=') return Unexpected(corrupt(i + k));
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return Unexpected(corrupt(i + k));
      v[k] = value(c);
      if (v[k] < 0) return Unexpected(corrupt(i + k));
    }
    uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

}  // namespace platform::json
