// Test helpers for the compression packages: sources with chosen read sizes,
// failures and close counters, generated data, temporary folders and files.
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

// A temporary folder, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(std::string_view name) const;

 private:
  std::string path_;
};

void WriteFile(const std::string& path, std::string_view data);
std::string ReadFile(const std::string& path);
// Runs a shell command with no standard input; returns its exit status.
int RunShell(const std::string& command);

}  // namespace quarrystack::internal::compression::testing
