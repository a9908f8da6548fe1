// A gzip compressor that deflates on several cores.
//
// The input is cut into blocks of a fixed size. Each block is deflated on
// its own, primed with the 32 KiB of input before it as a preset dictionary
// (so matches reach back across the cut as in one long deflate stream) and
// ended on a byte boundary with a sync flush; the last block finishes the
// stream. The blocks, in input order, form the body of ONE gzip member:
//
//   1f 8b 08 00 00 00 00 00 00 ff   (deflate, no flags, modification time 0,
//                                    extra flags 0, operating system 255)
//   block 0 | block 1 | ... | last block
//   CRC-32 (little-endian; the blocks' CRCs combined) | input size mod 2^32
//
// Any gzip reader reads it as a single member. The output bytes depend only
// on the input, the level and the block size: not on the number of threads,
// nor on how the caller splits its writes, nor on timing. Two compression
// runs over the same data therefore give the same blob (and digest).
#pragma once

#include <cstddef>
#include <memory>

#include "platform/error.h"
#include "platform/io.h"
#include "quarrystack/compression/compressing_stream.h"

namespace quarrystack::compression::gzip {

inline constexpr platform::SentinelError ErrWriterClosed{"gzip: write on closed writer"};

// Input bytes per block unless the options say otherwise.
inline constexpr size_t kParallelBlockSize = size_t{1} << 20;
// Largest block size accepted: zlib counts a block's bytes in 32 bits.
inline constexpr size_t kMaxParallelBlockSize = size_t{1} << 30;

struct ParallelOptions {
  // zlib's levels: -1 (its default, 6) and 0 to 9.
  int level = 6;
  // Worker threads. 0: one per core (std::thread::hardware_concurrency(), at
  // least 1). 1: no thread at all; each block is deflated inside the Write
  // or Close that completes it.
  unsigned threads = 0;
  // Input bytes per block, 1 to kMaxParallelBlockSize. Part of what the
  // output depends on; small sizes are for tests.
  size_t block_size = kParallelBlockSize;
};

// A gzip compressor writing one member into `out` (the layout above). Close
// writes the last block and the trailer; it does not close `out`.
//
// Threads: with T = options.threads > 1, T worker threads deflate blocks
// while the caller goes on writing. At most 2*T blocks exist at once: the one
// being filled and those queued, being deflated, or deflated and waiting for
// their turn; a Write that would exceed this waits for the oldest block and
// writes it out. So memory stays below about
//   2*T * (2 * block_size + 32 KiB) + T * 270 KiB
// (input and output of each block, plus one zlib state per worker): about
// 10 MiB for T = 2 and 1 MiB blocks. With T = 1 it is one block and one zlib
// state.
//
// `out` is written only from inside Write and Close, on the calling thread,
// in input order. Not safe for concurrent use: one thread at a time calls
// Write and Close.
//
// Errors: "gzip: invalid compression level: <level>" and "gzip: invalid block
// size: <size>" from the constructor function, and a failure to start a
// thread ("gzip: starting a worker thread: <reason>"). Write and Close return
// `out`'s error unchanged, or "gzip: <zlib message>" should zlib fail; the
// first error is sticky: every later Write, and Close if it was not the
// one that failed, returns it, and no further byte reaches `out`. Write after
// a successful Close gives ErrWriterClosed; a second Close returns nothing.
//
// Lifetime: Close (on every way out), a first error, and the destructor (of a
// writer never closed) stop and join every worker thread; no thread outlives
// the writer. *out must outlive the writer.
platform::Result<std::unique_ptr<platform::io::WriteCloser>> NewParallelWriter(platform::io::Writer& out,
                                                                               const ParallelOptions& options = {});

// A CompressorFactory making NewParallelWriter(out, {level, threads}) with
// the default block size.
CompressorFactory NewParallelGzipCompressor(int level, unsigned threads = 0);

}  // namespace quarrystack::compression::gzip
