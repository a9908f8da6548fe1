/*
 * Coordinates one writer and many readers of a file that is still being written. The writer's
 * Grew, Close and Fail update size_, closed_ and failed_ under mu_ and wake every waiter on grew_.
 * Open waits for the first report, opens a handle of its own and seeks; each Reader's Read then
 * asks WaitPast how many reported bytes lie past its position, reads no more than that and
 * advances pos_ by what it got. Both waits check failed_ first, so after Fail they return its
 * error even when reported bytes remain unread.
 */
#include "platform/fs/growing.h"

#include <algorithm>

namespace platform::fs {

void GrowingFile::Grew(int64_t n) {
  {
    std::lock_guard lock(mu_);
    size_ += n;
  }
  // Notified after the lock is released, so woken waiters do not at once block again on mu_.
  grew_.notify_all();
}

void GrowingFile::Close() {
  {
    std::lock_guard lock(mu_);
    // The first of Close and Fail wins; a later call of either changes nothing and wakes no one.
    if (closed_ || failed_) return;
    closed_ = true;
  }
  grew_.notify_all();
}

void GrowingFile::Fail(Error err) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || failed_) return;
    failed_ = std::move(err);
  }
  grew_.notify_all();
}

int64_t GrowingFile::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

bool GrowingFile::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Result<int64_t> GrowingFile::WaitFor(int64_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Whether the wait timed out is not reported: on expiry the current size is returned, which may
  // be below n.
  grew_.wait_for(lock, timeout, [&] { return size_ >= n || closed_ || failed_; });
  if (failed_) return Unexpected(failed_);
  return size_;
}

Result<int64_t> GrowingFile::WaitPast(int64_t pos) {
  std::unique_lock lock(mu_);
  grew_.wait(lock, [&] { return size_ > pos || closed_ || failed_; });
  if (failed_) return Unexpected(failed_);
  // Once closed with pos at or past the end this gives 0, e.g. size_ 9 and pos 12 give max(-3, 0)
  // = 0, which Read turns into ErrEOF.
  return std::max<int64_t>(size_ - pos, 0);
}

class GrowingFile::Reader final : public io::ReadCloser {
 public:
  Reader(GrowingFile& owner, std::unique_ptr<File> file, int64_t pos)
      : owner_(owner), file_(std::move(file)), pos_(pos) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    const int64_t ready = PW_TRY(owner_.WaitPast(pos_));
    if (ready == 0) return Unexpected(io::ErrEOF);
    // E.g. 5 reported bytes past pos_ and a 16-byte buffer read at most 5, so bytes in the file
    // but not yet reported are never read.
    const size_t want = static_cast<size_t>(std::min<int64_t>(ready, static_cast<int64_t>(buf.size())));
    auto n = file_->Read(buf.first(want));
    // The bytes were reported written: the file cannot end before them.
    if (!n && platform::Is(n.error(), io::ErrEOF)) {
      return Unexpected(platform::Errorf("{} is shorter than written ({} bytes)", file_->Name(), pos_));
    }
    const size_t got = PW_TRY(std::move(n));
    pos_ += static_cast<int64_t>(got);
    return got;
  }

  Status Close() override { return file_->Close(); }

 private:
  GrowingFile& owner_;
  const std::unique_ptr<File> file_;
  int64_t pos_;
};

Result<std::unique_ptr<io::ReadCloser>> GrowingFile::Open(int64_t offset) {
  // The writer creates (or truncates) the file before its first write: a
  // reader that came earlier would find no file, or the old one's bytes.
  PW_TRY(WaitPast(0));
  std::unique_ptr<File> file = PW_TRY(fs_.OpenFile(path_, kReadOnly, 0));
  if (offset > 0) {
    if (Status st = file->Seek(offset); !st) {
      file->Close().IgnoreError();  // the seek's error is the one to give
      return Unexpected(st.error());
    }
  }
  return std::unique_ptr<io::ReadCloser>(std::make_unique<Reader>(*this, std::move(file), offset));
}

}  // namespace platform::fs
