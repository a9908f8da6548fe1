/*
 * Gives a layer's compressed blob from a byte offset on: a SeekableLayer reopens there itself,
 * while any other layer's fresh Compressed() stream has its leading bytes read and discarded.
 */
#include "quarrystack/image/layer.h"

namespace quarrystack::image {

namespace io = platform::io;

platform::Result<std::unique_ptr<io::ReadCloser>> CompressedFrom(Layer& l, int64_t offset) {
  if (auto* seekable = dynamic_cast<SeekableLayer*>(&l)) return seekable->CompressedFrom(offset);
  return SkipBytes(PW_TRY(l.Compressed()), offset);
}

platform::Result<std::unique_ptr<io::ReadCloser>> SkipBytes(std::unique_ptr<io::ReadCloser> rc, int64_t offset) {
  if (offset <= 0) return rc;
  io::DiscardWriter discard;
  auto skipped = io::CopyN(discard, *rc, static_cast<uint64_t>(offset));
  if (!skipped) {
    rc->Close().IgnoreError();  // the skip's error is the one to report
    // CopyN reaching end of stream before offset bytes means the blob is shorter than offset; any
    // other read error passes through unchanged.
    if (platform::Is(skipped.error(), io::ErrEOF)) {
      return platform::Unexpected(platform::Errorf("blob ends before offset {}", offset));
    }
    return platform::Unexpected(skipped.error());
  }
  return rc;
}

}  // namespace quarrystack::image
