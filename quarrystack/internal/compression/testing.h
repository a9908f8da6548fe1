// Test helpers for the compression packages: sources with chosen read sizes,
// failures and close counters, generated data, and reading a codec's streams
// to their end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/io.h"

namespace quarrystack::internal::compression::testing {

// n bytes alternating between incompressible (random) and compressible
// (text-like) runs, the same for the same seed.
std::string MixedData(size_t n, uint64_t seed = 1);

// Counters shared between a test and a source that a worker thread uses.
struct SourceStats {
  std::atomic<int> closes{0};
  std::atomic<uint64_t> bytes_read{0};
};

struct SourceOptions {
  // Largest read; 0 means "as large as asked".
  size_t max_read = 0;
  // When set, reads return sizes drawn from 1..max_read with this seed.
  uint64_t random_sizes_seed = 0;
  // When set, reading fails with this error once fail_at bytes were read.
  platform::Error fail;
  uint64_t fail_at = 0;
  // Closing fails with this error (after counting).
  platform::Error close_error;
};

// A closable source over a copy of `data`.
std::unique_ptr<platform::io::ReadCloser> NewSource(std::string data, std::shared_ptr<SourceStats> stats,
                                                    SourceOptions opts = {});

// A codec's compressing stream (ReadCloserLevel at some level) or its
// decompressing reader (UnzipReadCloser).
using CompressFunc =
    std::function<std::unique_ptr<platform::io::ReadCloser>(std::unique_ptr<platform::io::ReadCloser> src)>;
using UnzipFunc = std::function<platform::Result<std::unique_ptr<platform::io::ReadCloser>>(
    std::unique_ptr<platform::io::ReadCloser> src)>;

// Reads to its end the stream that `compress` makes over a source of `data`
// and closes it; checks (as gtest expectations) that reading and closing
// succeed and that the source was closed once. Gives "" when reading failed.
std::string CompressAll(const CompressFunc& compress, std::string_view data, SourceOptions opts = {});

// Reads to its end the reader that `unzip` makes over a source of
// `compressed` and closes it: the first error of the three steps, or the
// data.
platform::Result<std::string> DecompressAll(const UnzipFunc& unzip, std::string_view compressed,
                                            std::shared_ptr<SourceStats> stats, SourceOptions opts = {});

}  // namespace quarrystack::internal::compression::testing
