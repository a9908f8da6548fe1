// A closable source over a string for tests of stream code: reads of chosen
// sizes, a failure at a chosen offset, and counters of what was read and of
// closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/io.h"

namespace testsupport {

// Counters shared between a test and a source that another thread may use.
struct SourceStats {
  std::atomic<int> closes{0};
  std::atomic<uint64_t> bytes_read{0};
};

struct SourceOptions {
  // Largest read; 0 means "as large as asked".
  size_t max_read = 0;
  // When set, reads return sizes drawn from 1..max_read with this seed.
  uint64_t random_sizes_seed = 0;
  // When set, reading fails with this error once fail_at bytes were read
  // (instead of ending with io::ErrEOF when fail_at is the data's size).
  platform::Error fail;
  uint64_t fail_at = 0;
  // Closing fails with this error (after counting).
  platform::Error close_error;
};

// A closable source over `data`, counting into *stats when stats is set.
std::unique_ptr<platform::io::ReadCloser> NewSource(std::string data, std::shared_ptr<SourceStats> stats = nullptr,
                                                    SourceOptions opts = {});

}  // namespace testsupport
