/*
 * Wraps a stream so that bytes are counted and hashed as they pass, with length and digest judged
 * only at the end of the data. It also checks bytes embedded in a descriptor against SHA-256.
 * VerifyReader owns the wrapped stream and reads it through a LimitedReader. The read that meets
 * EOF either passes that EOF on or replaces it with the size or digest error.
 */
#include "quarrystack/verify/verify.h"

#include <fmt/format.h>

#include "platform/text/text.h"

namespace quarrystack::verify {

namespace io = platform::io;
using platform::Result;
using platform::Unexpected;

std::string Error::Message() const {
  return fmt::format("error verifying {} checksum after reading {} bytes; got {}, want {}", want_.algorithm,
                     got_size_, platform::text::Quote(got_), platform::text::Quote(want_.String()));
}

namespace {

class VerifyReader final : public io::ReadCloser {
 public:
  // The LimitedReader holds a reference to *rc_, so rc_ must stay declared before limited_ to be
  // initialised first. kSizeUnknown lifts the limit to UINT64_MAX.
  VerifyReader(std::unique_ptr<io::ReadCloser> rc, std::unique_ptr<image::HashState> hasher, image::Hash expected,
               int64_t want_size)
      : rc_(std::move(rc)),
        limited_(*rc_, want_size == kSizeUnknown ? UINT64_MAX : static_cast<uint64_t>(want_size)),
        hasher_(std::move(hasher)),
        expected_(std::move(expected)),
        want_size_(want_size) {}

  Result<size_t> Read(std::span<char> buf) override {
    auto n = limited_.Read(buf);
    if (n) {
      got_size_ += static_cast<int64_t>(*n);
      if (auto st = hasher_->Write(std::string_view(buf.data(), *n)); !st) return Unexpected(st.error());
      return n;
    }
    if (!platform::Is(n.error(), io::ErrEOF)) return n;
    // Size is judged before digest. A 3-byte stream where 5 bytes were wanted reports the size,
    // not the digest.
    if (want_size_ != kSizeUnknown && got_size_ != want_size_) {
      return Unexpected(platform::Errorf("error verifying size; got {}, want {}", got_size_, want_size_));
    }
    // Only the hex is compared, since the hasher was created for the expected algorithm.
    std::string got = image::HexEncode(hasher_->Sum());
    if (got != expected_.hex) {
      return Unexpected(platform::Error::Make<Error>(expected_.algorithm + ":" + got, expected_, got_size_));
    }
    // The original EOF is passed on, so the consumer sees a normal end.
    return n;
  }

  platform::Status Close() override { return rc_->Close(); }

 private:
  std::unique_ptr<io::ReadCloser> rc_;
  io::LimitedReader limited_;  // reads *rc_
  std::unique_ptr<image::HashState> hasher_;
  const image::Hash expected_;
  const int64_t want_size_;
  int64_t got_size_ = 0;
};

}  // namespace

Result<std::unique_ptr<io::ReadCloser>> ReadCloser(std::unique_ptr<io::ReadCloser> rc, int64_t size,
                                                   const image::Hash& h) {
  auto hasher = PW_TRY(image::Hasher(h.algorithm));
  return std::make_unique<VerifyReader>(std::move(rc), std::move(hasher), h, size);
}

platform::Status Data(const std::optional<std::string>& data, const image::Hash& digest, int64_t size) {
  if (!data) return Unexpected(platform::Error::New("error verifying descriptor; Data == nil"));
  auto view = io::BytesReader::View(*data);
  auto [h, n] = PW_TRY(image::SHA256(*view));
  // The whole Hash is compared, algorithm name included, so a digest naming sha512 never matches.
  // The digest is checked before the size.
  if (h != digest) {
    return Unexpected(platform::Errorf("error verifying Digest; got {}, want {}", platform::text::Quote(h.String()),
                                       platform::text::Quote(digest.String())));
  }
  if (n != size) return Unexpected(platform::Errorf("error verifying Size; got {}, want {}", n, size));
  return platform::Ok();
}

platform::Status Descriptor(const image::Descriptor& d) {
  std::optional<std::string> data;
  // An empty vector becomes no data, so zero-length embedded content fails as absent.
  if (!d.data.empty()) data.emplace(d.data.begin(), d.data.end());
  return Data(data, d.digest, d.size);
}

}  // namespace quarrystack::verify
