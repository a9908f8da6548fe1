// Detection of a stream's compression by its first bytes, without losing them.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/error.h"
#include "platform/io.h"

namespace quarrystack::compression {

enum class Compression { kNone, kGzip, kZstd };

// "none", "gzip" or "zstd".
std::string_view String(Compression c);

// The first bytes of gzip and zstd data.
inline constexpr std::string_view kGzipMagic{"\x1f\x8b", 2};
inline constexpr std::string_view kZstdMagic{"\x28\xb5\x2f\xfd", 4};

// Size of the buffer put in front of a stream that cannot peek by itself.
inline constexpr size_t kPeekBufferSize = 4096;

// A peeking stream that also closes the stream it reads.
class PeekReadCloser : public platform::io::ReadCloser {
 public:
  // As platform::io::PeekReader::Peek.
  virtual platform::Result<std::string_view> Peek(size_t n) = 0;
};

// What PeekCompression found: the kind, and a reader that delivers the
// whole stream from its first byte.
template <typename R>
struct Peeked {
  Compression compression = Compression::kNone;
  std::unique_ptr<R> reader;  // never null
};

// Detects gzip or zstd data by its magic number. Running out of data is not a
// failure (the kind is then kNone); any other read failure is. A stream that
// can peek by itself (a platform::io::PeekReader) is used directly; any other
// gets a kPeekBufferSize buffer in front.
//
// This form borrows the stream: *stream must outlive the returned reader.
platform::Result<Peeked<platform::io::PeekReader>> PeekCompression(platform::io::Reader& stream);
// This form takes the stream over: closing the returned reader closes it. On
// failure the stream is closed (its closing error is dropped for the read
// error).
// REQUIRES: stream != nullptr.
platform::Result<Peeked<PeekReadCloser>> PeekCompression(std::unique_ptr<platform::io::ReadCloser> stream);

// Opens a stream with `opener`, detects its compression and closes it again
// (its closing error is ignored). Failures to open or to peek are returned.
platform::Result<Compression> GetCompression(const platform::io::Opener& opener);

}  // namespace quarrystack::compression

template <>
struct fmt::formatter<quarrystack::compression::Compression> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(quarrystack::compression::Compression c, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(quarrystack::compression::String(c), ctx);
  }
};
