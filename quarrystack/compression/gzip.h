// gzip streams: a compressing stream over an uncompressed source, a
// decompressing stream over gzip data, and the codec they drive.
#pragma once

#include <memory>

#include "platform/error.h"
#include "platform/io.h"

namespace quarrystack::compression::gzip {

inline constexpr platform::SentinelError ErrHeader{"gzip: invalid header"};
inline constexpr platform::SentinelError ErrChecksum{"gzip: invalid checksum"};
inline constexpr platform::SentinelError ErrClosed{"gzip: reader closed"};

// The fastest level, used wherever layers are compressed here.
inline constexpr int kBestSpeed = 1;

// A gzip compressor writing one RFC 1952 member into `out`: no file name, no
// comment, modification time 0 and a fixed operating-system byte, and the
// codec fed in fixed-size pieces, so that one input at one level always gives
// the same bytes however it is split into writes. Close writes the trailer;
// it does not close `out`. Levels are zlib's, -1 (default) to 9; others give
// "gzip: invalid compression level: %d". *out must outlive the writer.
platform::Result<std::unique_ptr<platform::io::WriteCloser>> NewWriter(platform::io::Writer& out, int level);

// A gzip decompressor over `src`. It reads and checks the first member header
// at once: ErrHeader for data that is not gzip, ErrEOF for an empty source,
// ErrUnexpectedEOF for a cut header. Consecutive members read as one stream;
// each member's CRC-32 and length are checked when its end is reached
// (ErrChecksum), and data cut short gives ErrUnexpectedEOF. Close releases
// the codec; it does not close `src`. *src must outlive the reader.
platform::Result<std::unique_ptr<platform::io::ReadCloser>> NewReader(platform::io::Reader& src);

// Returns at once a stream of the gzip form of `src` at `level`, made by a
// worker thread (see compression::NewCompressingStream for the failure and
// closing rules; a level zlib rejects fails the first read). The caller must
// read the stream to its end or close it.
// REQUIRES: src != nullptr.
std::unique_ptr<platform::io::ReadCloser> ReadCloserLevel(std::unique_ptr<platform::io::ReadCloser> src, int level);
// ReadCloserLevel at kBestSpeed.
std::unique_ptr<platform::io::ReadCloser> ReadCloser(std::unique_ptr<platform::io::ReadCloser> src);

// Returns a stream of the decompressed data of `src` (see NewReader), or the
// error of reading the first header (src is then closed, its error ignored).
// Closing the stream releases the decompressor and then closes src,
// returning src's closing error.
// REQUIRES: src != nullptr.
platform::Result<std::unique_ptr<platform::io::ReadCloser>> UnzipReadCloser(
    std::unique_ptr<platform::io::ReadCloser> src);

}  // namespace quarrystack::compression::gzip
