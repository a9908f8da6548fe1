/*
 * Wraps the gzip codec into owning streams: the compressing form runs NewWriter at a chosen level
 * inside NewCompressingStream, and the decompressing form ties NewReader to the source it reads.
 */
#include "quarrystack/compression/gzip.h"

#include "platform/io.h"
#include "quarrystack/compression/compressing_stream.h"

namespace quarrystack::compression::gzip {

namespace io = platform::io;

std::unique_ptr<io::ReadCloser> ReadCloserLevel(std::unique_ptr<io::ReadCloser> src, int level) {
  // The level is captured by value; a level zlib rejects fails only when the stream calls this.
  return compression::NewCompressingStream(std::move(src),
                                           [level](io::Writer& out) { return NewWriter(out, level); });
}

std::unique_ptr<io::ReadCloser> ReadCloser(std::unique_ptr<io::ReadCloser> src) {
  return ReadCloserLevel(std::move(src), kBestSpeed);
}

platform::Result<std::unique_ptr<io::ReadCloser>> UnzipReadCloser(std::unique_ptr<io::ReadCloser> src) {
  auto zr = NewReader(*src);
  if (!zr) {
    src->Close().IgnoreError();  // the header's error is the one to report
    return platform::Unexpected(zr.error());
  }
  // Taken before zr is moved into the FuncReadCloser, so the close callback can still reach the
  // decompressor.
  io::ReadCloser* decompressor = zr->get();
  return std::make_unique<io::FuncReadCloser>(std::move(*zr),
                                            [decompressor, src = std::move(src)]() -> platform::Status {
                                              // Frees the inflater; it cannot fail.
                                              decompressor->Close().IgnoreError();
                                              // src is closed last because the decompressor reads
                                              // from it.
                                              return src->Close();
                                            });
}

}  // namespace quarrystack::compression::gzip
