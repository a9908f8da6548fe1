// Content digests: the Hash value, hash states and SHA-256 over streams.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/error.h"
#include "platform/io.h"
#include "platform/json/fwd.h"

namespace quarrystack::image {

// A content digest: an algorithm name ("sha256") and lowercase hex digits.
// Its text form is "algorithm:hex"; the zero Hash prints as ":". Ordered and
// hashable, so it serves as a map key.
struct Hash {
  std::string algorithm;
  std::string hex;

  std::string String() const { return algorithm + ":" + hex; }

  // Parses text by NewHash's rules into *this; on failure *this is unchanged.
  platform::Status UnmarshalText(std::string_view text);


  friend bool operator==(const Hash&, const Hash&) = default;
  friend std::strong_ordering operator<=>(const Hash&, const Hash&) = default;
};

// Parses "algorithm:hex". Errors, checked in this order:
//   "cannot parse hash: %q"                  not exactly one colon
//   "found non-hex character in hash: %c"    hex part has a non [0-9a-f] byte
//   "unsupported hash: %q"                   algorithm other than sha256
//   "wrong number of hex digits for %s: %s"  hex length != 2 * digest size
platform::Result<Hash> NewHash(std::string_view text);

// An incremental hash: feed it through Write, read the digest with Sum.
// Not safe for concurrent use.
class HashState : public platform::io::Writer {
 public:
  // Digest size in bytes.
  virtual size_t Size() const = 0;
  // The raw digest of everything written so far; writing may continue.
  virtual std::string Sum() const = 0;
  virtual void Reset() = 0;
};

// A fresh hash state for "sha256"; any other name fails with
// "unsupported hash: %q".
platform::Result<std::unique_ptr<HashState>> Hasher(std::string_view name);

// Lowercase hex of raw bytes.
std::string HexEncode(std::string_view raw);

// Reads r to its end through SHA-256 and returns the Hash and the byte count.
// Does not close r. On a read error returns that error (no partial result).
platform::Result<std::pair<Hash, int64_t>> SHA256(platform::io::Reader& r);

// JSON form: the text form as a JSON string. Reading parses the string by
// NewHash's rules; anything but a JSON string (null too) fails with
// "invalid syntax".
void JsonEncode(platform::json::Encoder& e, const Hash& h);
platform::Status JsonDecode(const platform::json::Value& j, Hash& h);
std::string JsonTypeName(const Hash*);

}  // namespace quarrystack::image

template <>
struct std::hash<quarrystack::image::Hash> {
  size_t operator()(const quarrystack::image::Hash& h) const noexcept {
    return std::hash<std::string>()(h.algorithm) * 31 + std::hash<std::string>()(h.hex);
  }
};

// Formats as the text form, so "{}" with a Hash gives "sha256:...".
template <>
struct fmt::formatter<quarrystack::image::Hash> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const quarrystack::image::Hash& h, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(h.String(), ctx);
  }
};
