// The compressing stream shared by the gzip and zstd packages: a worker
// thread copies an uncompressed source through a compressor into a
// synchronous pipe, and the caller reads the pipe.
#pragma once

#include <functional>
#include <memory>

#include "platform/error.h"
#include "platform/io.h"

namespace quarrystack::compression {

// Size of the buffered writer between a compressor and the pipe, so that the
// compressor's many small outputs reach the reader in large pieces.
inline constexpr size_t kCompressedBufferSize = 131072;

// Makes a compressor writing into `out`: Write takes uncompressed bytes and
// Close finishes the compressed data (writing any trailer) and releases the
// codec. An error means the codec refused its settings.
using CompressorFactory =
    std::function<platform::Result<std::unique_ptr<platform::io::WriteCloser>>(platform::io::Writer& out)>;

// Returns at once a stream of the compressed form of `src`, produced by a
// worker thread that runs at most one pipe write ahead of the reader:
//  - if `make` fails, the stream fails with its error and src is not closed;
//  - if reading src or writing the compressed data fails, the stream fails
//    with that error, then the compressor and src are closed;
//  - if finishing the compressor or flushing its output fails, the stream
//    fails with that error and src is not closed;
//  - otherwise src is closed (its error ignored) and the stream ends.
// The stream owns src (src is destroyed with the stream in every case).
//
// The reader must read to the end or close the stream. Close (and the
// destructor) close the read end, which fails the worker's next write, and
// then wait for the worker to finish: no thread outlives the stream. Close
// therefore waits for a read of src that is in progress to return.
// REQUIRES: src != nullptr; make is callable.
std::unique_ptr<platform::io::ReadCloser> NewCompressingStream(std::unique_ptr<platform::io::ReadCloser> src,
                                                               CompressorFactory make);

}  // namespace quarrystack::compression
