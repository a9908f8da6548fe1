/*
 * Lets gzip work with quarrystack's streams: compressing wraps a source in a stream that writes it
 * through a gzip writer at a given level, and decompressing wraps a source in a reader whose Close
 * closes both the decompressor and the source.
 */
#include "quarrystack/internal/gzip/gzip.h"

#include "quarrystack/internal/and/and.h"
#include "quarrystack/internal/compression/compressing_stream.h"

namespace quarrystack::internal::gzip {

namespace io = platform::io;

std::unique_ptr<io::ReadCloser> ReadCloserLevel(std::unique_ptr<io::ReadCloser> src, int level) {
  return compression::NewCompressingStream(std::move(src),
                                           [level](io::Writer& out) { return NewWriter(out, level); });
}

std::unique_ptr<io::ReadCloser> ReadCloser(std::unique_ptr<io::ReadCloser> src) {
  return ReadCloserLevel(std::move(src), kBestSpeed);
}

platform::Result<std::unique_ptr<io::ReadCloser>> UnzipReadCloser(std::unique_ptr<io::ReadCloser> src) {
  auto zr = NewReader(*src);
  if (!zr) {
    (void)src->Close();
    return platform::Unexpected(zr.error());
  }
  // Taken before ownership moves into the wrapper; the close action runs from the wrapper's Close,
  // while the wrapper still owns the decompressor.
  io::ReadCloser* decompressor = zr->get();
  return std::make_unique<and_::ReadCloser>(std::move(*zr),
                                            [decompressor, src = std::move(src)]() -> platform::Status {
                                              (void)decompressor->Close();
                                              // The decompressor's close result is dropped; the
                                              // source's is returned.
                                              return src->Close();
                                            });
}

}  // namespace quarrystack::internal::gzip
