/*
 * The pipe holds no buffer. Write publishes a view of the caller's bytes in the shared state and
 * waits until Read has copied all of it out, or until the read end closes. Both ends share one
 * mutex and one condition variable, and every state change wakes all waiters.
 */
#include "platform/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace platform::io {

struct PipeState {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::string_view pending;  // bytes of the current Write not yet read
  bool writing = false;      // a Write is in progress
  Error read_err;            // set when the read end closed
  Error write_err;           // set when the write end closed (ErrEOF normally)
  bool read_closed = false;
  bool write_closed = false;
};

// An empty buffer returns 0 without waiting. Bytes still pending are delivered before the write
// end's error.
Result<size_t> PipeReader::Read(std::span<char> buf) {
  std::unique_lock lock(s_->mu);
  if (s_->read_closed) return Unexpected(ErrClosedPipe);
  if (buf.empty()) return 0;
  s_->cv.wait(lock, [&] { return !s_->pending.empty() || s_->write_closed || s_->read_closed; });
  if (s_->read_closed) return Unexpected(ErrClosedPipe);
  if (!s_->pending.empty()) {
    size_t n = std::min(buf.size(), s_->pending.size());
    std::memcpy(buf.data(), s_->pending.data(), n);
    s_->pending.remove_prefix(n);
    // Only an emptied view matters to the writer, which waits for exactly that.
    if (s_->pending.empty()) s_->cv.notify_all();
    return n;
  }
  return Unexpected(s_->write_err);
}

void PipeReader::CloseWithError(Error err) {
  std::lock_guard lock(s_->mu);
  if (s_->read_closed) return;
  s_->read_closed = true;
  // A second close is ignored, so the first error stays. An empty error is stored as
  // ErrClosedPipe.
  s_->read_err = err ? std::move(err) : Error(ErrClosedPipe);
  s_->cv.notify_all();
}

Status PipeReader::Close() {
  CloseWithError(Error());
  return Ok();
}

// Closing on destruction wakes a writer still blocked in Write.
PipeReader::~PipeReader() { CloseWithError(Error()); }

Status PipeWriter::Write(std::string_view data) {
  std::unique_lock lock(s_->mu);
  if (s_->write_closed) return Unexpected(ErrClosedPipe);
  // A closed read end fails the write with its stored error before any bytes are offered.
  if (s_->read_closed) return Unexpected(s_->read_err);
  if (data.empty()) return Ok();
  s_->pending = data;
  s_->writing = true;
  s_->cv.notify_all();
  s_->cv.wait(lock, [&] { return s_->pending.empty() || s_->read_closed; });
  s_->writing = false;
  // The read end closed partway through: the view is cleared, so no reference to the caller's
  // buffer remains.
  if (!s_->pending.empty()) {
    s_->pending = {};
    return Unexpected(s_->read_err);
  }
  return Ok();
}

void PipeWriter::CloseWithError(Error err) {
  std::lock_guard lock(s_->mu);
  if (s_->write_closed) return;
  s_->write_closed = true;
  s_->write_err = err ? std::move(err) : Error(ErrEOF);
  s_->cv.notify_all();
}

Status PipeWriter::Close() {
  CloseWithError(Error());
  return Ok();
}

PipeWriter::~PipeWriter() { CloseWithError(Error()); }

std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> Pipe() {
  // Both ends own the state, so it lives until the later of the two is destroyed.
  auto s = std::make_shared<PipeState>();
  return {std::make_unique<PipeReader>(s), std::make_unique<PipeWriter>(s)};
}

}  // namespace platform::io
