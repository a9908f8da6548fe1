// Declarative JSON binding: one table of fields per record drives both
// writing (through Encoder, byte-exact) and reading (through nlohmann-json).
//
// A record opts in with a function found by argument-dependent lookup:
//
//   const platform::json::Fields<Descriptor>& JsonFields(const Descriptor*) {
//     static const platform::json::Fields<Descriptor> f{"Descriptor", {
//         platform::json::Field("mediaType", &Descriptor::media_type),
//         platform::json::Field("urls", &Descriptor::urls, platform::json::OmitEmpty),
//     }};
//     return f;
//   }
//
// A type with its own form provides, also by ADL,
//   void JsonEncode(platform::json::Encoder&, const T&);
//   platform::Status JsonDecode(const platform::json::Value&, T&);
//   std::string JsonTypeName(const T*);
//
// Member types understood: bool, integers, std::string, std::chrono
// durations (integer nanoseconds), std::vector<uint8_t> (base64 text),
// std::vector<T>, std::optional<T> (absent: null or left out),
// std::map<std::string, T> (keys sorted by byte), std::set<std::string>
// (an object whose values are {}), RawMessage, records and custom types.
//
// Writing: members in table order; OmitEmpty leaves a member out when it is
// false, zero, an empty text, an empty or absent list/map/set, or an absent
// optional. Records and custom types are never left out.
//
// Reading: the first complete JSON value only (bytes after it are not looked
// at); each member matches a field by exact key, else by key ignoring ASCII
// case; unknown members are ignored; null resets a list, map, set or optional
// to absent and leaves every other value unchanged; a value of the wrong JSON
// type fails with "json: cannot read <kind> into field <path> (<what the
// field holds>)", for example "json: cannot read string into field
// Outer.num (a 64-bit integer)". No exception leaves these functions.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/io.h"
#include "platform/json/encoder.h"
#include "platform/text/text.h"

namespace platform::json {

// A parsed JSON value; objects keep their members in document order.
using Value = nlohmann::ordered_json;

// Already-encoded JSON carried through unchanged (compacted on writing). An
// empty RawMessage is written as null.
struct RawMessage {
  std::string bytes;
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

enum class Omit { kNever, kEmpty };
inline constexpr Omit OmitEmpty = Omit::kEmpty;

template <class C>
struct FieldSpec {
  std::string key;
  bool omit_empty = false;
  std::function<bool(const C&)> is_empty;
  std::function<void(Encoder&, const C&)> encode;
  std::function<Status(const Value&, C&, const std::string& path)> decode;
  // The same, taking the value's texts instead of copying them (j is left
  // in a valid but unspecified state).
  std::function<Status(Value&, C&, const std::string& path)> consume;
};

template <class C>
struct Fields {
  // The record's name, used in error messages.
  std::string name;
  std::vector<FieldSpec<C>> fields;
};

// The deepest nesting of arrays and objects that ReadValue and ParseValue
// accept; deeper input fails with "json: nesting depth exceeds the limit of
// 256". Documents of this program nest a handful of levels.
inline constexpr size_t kMaxDepth = 256;

// The most entries one array, or members one object, may hold, and the most
// values (scalars, arrays and objects) a whole document may hold, in what
// ReadValue and ParseValue accept. No document of this program comes near
// either (an image has tens of layers and history entries; an index tens of
// manifests); they bound the memory a small document of many empty entries
// can take to a small multiple of its size. More fails with
// "json: \"layers\" has more than 65536 entries, the most a JSON array may
// hold here" (the member's name, or "an array"/"an object"), or
// "json: the document holds more than 1048576 values, the most it may hold".
inline constexpr size_t kMaxEntries = size_t{1} << 16;
inline constexpr size_t kMaxValues = size_t{1} << 20;

// The longest text (a string or a member name, counted in the bytes it is
// written with, escapes included) that ReadValue and ParseValue accept. The
// JSON library holds a text twice while it reads it, each copy grown by
// doubling, so one text of a 64 MiB document would take about four times its
// size; no document of this program holds a text near this limit. Longer
// fails with "json: a text of more than 16777216 bytes, the longest a JSON
// string may be here".
inline constexpr size_t kMaxTextBytes = size_t{16} << 20;

// Reads the first JSON value of r (the bytes after it are not looked at).
// Members of an object keep their document order, repeated names included.
// Fails with ErrEOF when r holds nothing but white space, ErrUnexpectedEOF
// when the value is cut short, r's own read error, or "json: <what is
// wrong>". Costs time linear in the input.
Result<Value> ReadValue(io::Reader& r);
Result<Value> ParseValue(std::string_view text);

// "null", "boolean", "number", "string", "array" or "object".
const char* KindName(const Value& v);
Error TypeError(const Value& v, const std::string& path, std::string_view type);
// Standard base64 (RFC 4648, with padding).
std::string Base64Encode(std::string_view raw);
Result<std::string> Base64Decode(std::string_view text);

template <class T>
concept Record = requires(const T* p) {
  { JsonFields(p) };
};
template <class T>
concept Custom = requires(Encoder& e, const T& v, const Value& j, T& out) {
  JsonEncode(e, v);
  { JsonDecode(j, out) } -> std::same_as<Status>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

// What a JSON value read into a T must be, in plain words and without an
// article ("64-bit integer", "array", "Manifest object"), for error messages.
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_integral_v<T>) {
    return fmt::format("{}{}-bit integer", std::is_signed_v<T> ? "" : "unsigned ", sizeof(T) * 8);
  } else if constexpr (IsDuration<T>::value) {
    return "duration in nanoseconds";
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    return "base64 string";
  } else if constexpr (std::is_same_v<T, std::set<std::string>>) {
    return "object of empty objects";
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return "JSON value";
  } else if constexpr (IsVector<T>::value) {
    return "array";
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "object";
  } else if constexpr (Record<T>) {
    return JsonFields(static_cast<const T*>(nullptr)).name + " object";
  } else {
    return JsonTypeName(static_cast<const T*>(nullptr));
  }
}

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsDuration<T>::value) {
    return v.count() == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return v.bytes.empty();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value || std::is_same_v<T, std::set<std::string>>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    // An optional list or map is empty when absent or without entries.
    if constexpr (IsVector<typename T::value_type>::value || IsStringMap<typename T::value_type>::value) {
      return !v.has_value() || v->empty();
    } else {
      return !v.has_value();
    }
  } else {
    return false;
  }
}

template <class T>
void EncodeValue(Encoder& e, const T& v);
// J is `const Value` (the value is read) or `Value` (its texts are moved
// out: a document's large strings are not held twice while it is bound).
template <class T, class J>
Status DecodeValue(J& j, T& v, const std::string& path);

template <class C>
void EncodeRecord(Encoder& e, const C& v) {
  e.BeginObject();
  for (const FieldSpec<C>& f : JsonFields(static_cast<const C*>(nullptr)).fields) {
    if (f.omit_empty && f.is_empty(v)) continue;
    e.Key(f.key);
    f.encode(e, v);
  }
  e.EndObject();
}

template <class C, class J>
Status DecodeRecord(J& j, C& v, const std::string& path) {
  if (j.is_null()) return Ok();
  const Fields<C>& table = JsonFields(static_cast<const C*>(nullptr));
  if (!j.is_object()) return Unexpected(TypeError(j, path, table.name + " object"));
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const FieldSpec<C>* match = nullptr;
    for (const FieldSpec<C>& f : table.fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const FieldSpec<C>& f : table.fields) {
        if (text::EqualFold(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    std::string child = (path.empty() ? table.name : path) + "." + match->key;
    if constexpr (std::is_const_v<J>) {
      PW_TRY(match->decode(it.value(), v, child));
    } else {
      PW_TRY(match->consume(it.value(), v, child));
    }
  }
  return Ok();
}

template <class T>
void EncodeValue(Encoder& e, const T& v) {
  if constexpr (Custom<T>) {
    JsonEncode(e, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    e.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    e.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    e.Uint(v);
  } else if constexpr (IsDuration<T>::value) {
    e.Int(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (std::is_same_v<T, std::string>) {
    e.String(v);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    if (v.bytes.empty()) {
      e.Null();
    } else {
      e.Raw(v.bytes);
    }
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    e.String(Base64Encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size())));
  } else if constexpr (std::is_same_v<T, std::set<std::string>>) {
    e.BeginObject();
    for (const std::string& k : v) {
      e.Key(k);
      e.BeginObject();
      e.EndObject();
    }
    e.EndObject();
  } else if constexpr (IsVector<T>::value) {
    e.BeginArray();
    for (const auto& x : v) EncodeValue(e, x);
    e.EndArray();
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      EncodeValue(e, *v);
    } else {
      e.Null();
    }
  } else if constexpr (IsStringMap<T>::value) {
    e.BeginObject();
    for (const auto& [k, x] : v) {
      e.Key(k);
      EncodeValue(e, x);
    }
    e.EndObject();
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    EncodeRecord(e, v);
  }
}

template <class T, class J>
Status DecodeValue(J& j, T& v, const std::string& path) {
  if constexpr (Custom<T>) {
    return JsonDecode(j, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_null()) return Ok();
    if (!j.is_boolean()) return Unexpected(TypeError(j, path, TypeName<T>()));
    v = j.template get<bool>();
    return Ok();
  } else if constexpr (std::is_integral_v<T> || IsDuration<T>::value) {
    if (j.is_null()) return Ok();
    using Int = std::conditional_t<IsDuration<T>::value, int64_t, T>;
    bool fits = false;
    Int out{};
    if (j.is_number_unsigned()) {
      auto u = j.template get<uint64_t>();
      fits = u <= static_cast<uint64_t>(std::numeric_limits<Int>::max());
      out = static_cast<Int>(u);
    } else if (j.is_number_integer()) {
      auto s = j.template get<int64_t>();
      if constexpr (std::is_signed_v<Int>) {
        fits = s >= std::numeric_limits<Int>::min() && s <= std::numeric_limits<Int>::max();
      } else {
        fits = s >= 0 && static_cast<uint64_t>(s) <= std::numeric_limits<Int>::max();
      }
      out = static_cast<Int>(s);
    }
    if (!fits) {
      return Unexpected(TypeError(j, path, TypeName<T>()));
    }
    if constexpr (IsDuration<T>::value) {
      v = std::chrono::duration_cast<T>(std::chrono::nanoseconds(out));
    } else {
      v = out;
    }
    return Ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_null()) return Ok();
    if (!j.is_string()) return Unexpected(TypeError(j, path, TypeName<T>()));
    if constexpr (std::is_const_v<J>) {
      v = j.template get_ref<const std::string&>();
    } else {
      v = std::move(j.template get_ref<std::string&>());
    }
    return Ok();
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    v.bytes = j.dump();
    return Ok();
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    if (j.is_null()) {
      v.clear();
      return Ok();
    }
    if (!j.is_string()) return Unexpected(TypeError(j, path, TypeName<T>()));
    std::string raw = PW_TRY(Base64Decode(j.template get_ref<const std::string&>()));
    v.assign(raw.begin(), raw.end());
    return Ok();
  } else if constexpr (std::is_same_v<T, std::set<std::string>>) {
    if (j.is_null()) {
      v.clear();
      return Ok();
    }
    if (!j.is_object()) return Unexpected(TypeError(j, path, TypeName<T>()));
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it.value().is_null() && !it.value().is_object()) {
        return Unexpected(TypeError(it.value(), path, "empty object"));
      }
      v.insert(it.key());
    }
    return Ok();
  } else if constexpr (IsVector<T>::value) {
    if (j.is_null()) {
      v.clear();
      return Ok();
    }
    if (!j.is_array()) return Unexpected(TypeError(j, path, TypeName<T>()));
    T out;
    out.reserve(j.size());
    for (auto& x : j) {
      typename T::value_type elem{};
      PW_TRY(DecodeValue(x, elem, path));
      out.push_back(std::move(elem));
    }
    v = std::move(out);
    return Ok();
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      v.reset();
      return Ok();
    }
    if (!v.has_value()) v.emplace();
    return DecodeValue(j, *v, path);
  } else if constexpr (IsStringMap<T>::value) {
    if (j.is_null()) {
      v.clear();
      return Ok();
    }
    if (!j.is_object()) return Unexpected(TypeError(j, path, TypeName<T>()));
    // Existing entries are kept; members add or replace entries.
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type x{};
      PW_TRY(DecodeValue(it.value(), x, path));
      v[it.key()] = std::move(x);
    }
    return Ok();
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    return DecodeRecord(j, v, path);
  }
}

template <class C, class M>
FieldSpec<C> Field(std::string key, M C::*member, Omit omit = Omit::kNever) {
  FieldSpec<C> f;
  f.key = std::move(key);
  f.omit_empty = omit == Omit::kEmpty;
  f.is_empty = [member](const C& v) { return IsEmptyValue(v.*member); };
  f.encode = [member](Encoder& e, const C& v) { EncodeValue(e, v.*member); };
  f.decode = [member](const Value& j, C& v, const std::string& path) { return DecodeValue(j, v.*member, path); };
  f.consume = [member](Value& j, C& v, const std::string& path) { return DecodeValue(j, v.*member, path); };
  return f;
}

// Writes v by the rules above.
template <class T>
Result<std::string> Marshal(const T& v, const EncodeOptions& opts = {}) {
  Encoder e(opts.escape_html);
  EncodeValue(e, v);
  std::string out = PW_TRY(std::move(e).Finish());
  if (opts.indented) out = Indent(out, opts.prefix, opts.indent);
  return out;
}

// Reads a parsed value into out (fields absent from j keep their values).
template <class T>
Status FromValue(const Value& j, T& out) {
  return DecodeValue(j, out, std::string());
}
// The same, moving the value's texts into out.
template <class T>
Status FromValue(Value&& j, T& out) {
  return DecodeValue(j, out, std::string());
}

// Reads the first JSON value of text into out.
template <class T>
Status Unmarshal(std::string_view text, T& out) {
  Value j = PW_TRY(ParseValue(text));
  return FromValue(std::move(j), out);
}

// Reads the first JSON value of r into out.
template <class T>
Status Decode(io::Reader& r, T& out) {
  Value j = PW_TRY(ReadValue(r));
  return FromValue(std::move(j), out);
}

}  // namespace platform::json
