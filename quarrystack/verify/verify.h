// Verification of content read from a registry: a stream that checks its own
// length and digest while it is consumed, and the check of bytes embedded in
// a descriptor record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/io.h"
#include "quarrystack/image/hash.h"
#include "quarrystack/image/manifest.h"

namespace quarrystack::verify {

// The size of content whose size is not known.
inline constexpr int64_t kSizeUnknown = -1;

// A digest mismatch. Message:
//   error verifying <algorithm> checksum after reading <n> bytes; got "<got>", want "<want>"
class Error final : public platform::ErrorImpl {
 public:
  Error(std::string got, image::Hash want, int64_t got_size)
      : got_(std::move(got)), want_(std::move(want)), got_size_(got_size) {}
  std::string Message() const override;

  // The computed digest: the expected algorithm, ":" and the computed hex.
  const std::string& got() const { return got_; }
  const image::Hash& want() const { return want_; }
  int64_t got_size() const { return got_size_; }

 private:
  std::string got_;
  image::Hash want_;
  int64_t got_size_;
};

// Wraps rc in a stream that delivers the same bytes and verifies them. With a
// known size (not kSizeUnknown) the stream ends after that many bytes and the
// rest of rc is never read. The read that meets the end of the data fails
// with "error verifying size; got %d, want %d" when the count differs, else
// with a verify::Error when the digest differs; bytes handed out before are
// not taken back, so a consumer must discard the content on such an error.
// Closing the result closes rc. Fails at once, reading nothing, with
// "unsupported hash: %q" when the digest's algorithm is not sha256.
// The content is hashed as it passes, never buffered.
platform::Result<std::unique_ptr<platform::io::ReadCloser>> ReadCloser(std::unique_ptr<platform::io::ReadCloser> rc,
                                                                     int64_t size, const image::Hash& h);

// Checks embedded descriptor bytes: "error verifying descriptor; Data == nil"
// when data is absent; "error verifying Digest; got %q, want %q" when their
// SHA-256 differs from digest (whatever algorithm digest names); "error
// verifying Size; got %d, want %d" when their length differs from size.
platform::Status Data(const std::optional<std::string>& data, const image::Hash& digest, int64_t size);

// Data() for the record's embedded bytes, digest and size. The record keeps
// its bytes in a vector, where an empty one stands for none.
platform::Status Descriptor(const image::Descriptor& d);

}  // namespace quarrystack::verify
