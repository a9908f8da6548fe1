// A file that one side writes while others read it: the readers follow the
// writer, reading only what it has reported written, waiting for more until
// it closes the file, and ending at once when it gives up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/error.h"
#include "platform/fs/fs.h"
#include "platform/io.h"

namespace platform::fs {

// The shared state of a growing file. The writer writes the file through a
// handle of its own and reports each write (Grew) after the bytes are in
// the file, then either Close (complete) or Fail. Readers open streams of
// their own (Open), each through a new handle, so that a stream that breaks
// can be opened again at any offset, also after the file was closed.
//
// Safe for concurrent use. mu_ guards every member below it.
class GrowingFile {
 public:
  // REQUIRES: *fs outlives the GrowingFile and every stream it opened.
  explicit GrowingFile(std::string path, FileSystem& fs = Default()) : path_(std::move(path)), fs_(fs) {}

  // n more bytes are in the file.
  void Grew(int64_t n);
  // The file is complete: readers end at its end.
  void Close();
  // The writer gave up (or the reading side is cancelled): every stream,
  // waiting or not, fails with err from its next Read. Ignored once Close or
  // Fail was called.
  void Fail(Error err);

  // The bytes written so far; whether the file is complete.
  int64_t Size() const;
  bool Closed() const;
  // Waits at most `timeout` until `n` bytes or more are written or the file
  // is complete, and gives the bytes written then. Fails with the Fail
  // error.
  Result<int64_t> WaitFor(int64_t n, std::chrono::milliseconds timeout);

  // A stream of the file from byte `offset` on, reading only what was
  // reported written; the file is opened once the writer has reported a
  // first write (or closed the file), so a reader that comes before the
  // writer has created the file waits for it: a Read waits until there is more, the file is
  // complete (ErrEOF at its end) or has failed. Errors: the file system's
  // (opening, seeking), and the Fail error.
  // REQUIRES: offset >= 0.
  Result<std::unique_ptr<io::ReadCloser>> Open(int64_t offset);

 private:
  class Reader;
  // Waits until more than `pos` bytes are written, the file is complete or
  // has failed; gives how many bytes past pos may be read (0 at the end).
  Result<int64_t> WaitPast(int64_t pos);

  const std::string path_;
  FileSystem& fs_;

  mutable std::mutex mu_;
  std::condition_variable grew_;
  int64_t size_ = 0;
  bool closed_ = false;
  Error failed_;
};

}  // namespace platform::fs
