// Test helpers for the compression packages: generated data, and reading a
// codec's streams to their end (sources: testsupport/common/source.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/io.h"
#include "testsupport/common/source.h"

namespace testsupport::compression {

// n bytes alternating between incompressible (random) and compressible
// (text-like) runs, the same for the same seed.
std::string MixedData(size_t n, uint64_t seed = 1);

// A codec's compressing stream (ReadCloserLevel at some level) or its
// decompressing reader (UnzipReadCloser).
using CompressFunc =
    std::function<std::unique_ptr<platform::io::ReadCloser>(std::unique_ptr<platform::io::ReadCloser> src)>;
using UnzipFunc = std::function<platform::Result<std::unique_ptr<platform::io::ReadCloser>>(
    std::unique_ptr<platform::io::ReadCloser> src)>;

// Reads to its end the stream that `compress` makes over a source of `data`
// and closes it; checks (as gtest expectations) that reading and closing
// succeed and that the source was closed once. Gives "" when reading failed.
std::string CompressAll(const CompressFunc& compress, std::string_view data,
                        testsupport::SourceOptions opts = {});

// Reads to its end the reader that `unzip` makes over a source of
// `compressed` and closes it: the first error of the three steps, or the
// data.
platform::Result<std::string> DecompressAll(const UnzipFunc& unzip, std::string_view compressed,
                                            std::shared_ptr<testsupport::SourceStats> stats,
                                            testsupport::SourceOptions opts = {});

}  // namespace testsupport::compression
