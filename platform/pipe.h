// A synchronous in-memory pipe between two threads: each Write waits until the
// reader has taken all of its bytes. Closing the write end with an error makes
// the reader's next read fail with it (without an error: ErrEOF); closing the
// read end makes pending and further writes fail (with ErrClosedPipe, or the
// error given to CloseWithError).
//
// Each end is used by one thread at a time; the two ends may be used by two
// threads concurrently. Both ends share the pipe's state, so either end may be
// destroyed first.
#pragma once

#include <memory>
#include <utility>

#include "platform/io.h"

namespace platform::io {

struct PipeState;

class PipeReader final : public ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  ~PipeReader() override;
  Result<size_t> Read(std::span<char> buf) override;
  Status Close() override;
  void CloseWithError(Error err);

 private:
  std::shared_ptr<PipeState> s_;
};

class PipeWriter final : public WriteCloser {
 public:
  explicit PipeWriter(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  ~PipeWriter() override;
  Status Write(std::string_view data) override;
  Status Close() override;
  // An empty err closes normally (the reader sees ErrEOF).
  void CloseWithError(Error err);

 private:
  std::shared_ptr<PipeState> s_;
};

std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> Pipe();

}  // namespace platform::io
