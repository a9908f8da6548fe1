// zstd streams: a compressing stream over an uncompressed source, a
// decompressing stream over zstd data, and the codec they drive.
#pragma once

#include <memory>

#include "platform/error.h"
#include "platform/io.h"

namespace quarrystack::compression::zstd {

// The libzstd level used for a requested level: below 3 the fastest speed,
// 3 to 5 the default, 6 to 9 better compression, 10 and above the best.
int EncoderLevel(int level);

// A zstd compressor writing one frame (with a content checksum) into `out`
// at the libzstd level `encoder_level`, fed in fixed-size pieces so that one
// input always gives the same bytes. Close ends the frame; it does not close
// `out`. *out must outlive the writer.
platform::Result<std::unique_ptr<platform::io::WriteCloser>> NewWriter(platform::io::Writer& out, int encoder_level);

// A zstd decompressor over `src`: consecutive frames read as one stream, data
// cut inside a frame gives ErrUnexpectedEOF, corrupt data a "zstd: ..." error.
// Nothing is read until the first Read. Close releases the codec; it does not
// close `src`. *src must outlive the reader.
platform::Result<std::unique_ptr<platform::io::ReadCloser>> NewReader(platform::io::Reader& src);

// Returns at once a stream of the zstd form of `src`, compressed at
// EncoderLevel(level) by a worker thread (see
// compression::NewCompressingStream for the failure and closing rules). The
// caller must read the stream to its end or close it.
// REQUIRES: src != nullptr.
std::unique_ptr<platform::io::ReadCloser> ReadCloserLevel(std::unique_ptr<platform::io::ReadCloser> src, int level);

// Returns a stream of the decompressed data of `src`, or the error of
// creating the decompressor (src is then closed, its error ignored). Closing
// the stream releases the decompressor and then closes src, returning src's
// closing error.
// REQUIRES: src != nullptr.
platform::Result<std::unique_ptr<platform::io::ReadCloser>> UnzipReadCloser(
    std::unique_ptr<platform::io::ReadCloser> src);

}  // namespace quarrystack::compression::zstd
