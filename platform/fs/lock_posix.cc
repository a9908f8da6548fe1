// File locks on POSIX hosts: flock(2).
//
// flock rather than fcntl record locks: an fcntl lock belongs to the
// process, so a second lock taken by the same process (a test, a library
// that opens the file again) would succeed silently, and closing any
// descriptor of the file would drop it. An flock lock belongs to the open
// file description, so two opens exclude each other anywhere.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/fs.h"
#include "platform/fs/lock.h"

namespace platform::fs {
namespace {

class PosixFileLock final : public FileLock {
 public:
  PosixFileLock(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // Closing the only descriptor of the open file description releases the
  // lock.
  ~PosixFileLock() override { ::close(fd_); }
  PosixFileLock(const PosixFileLock&) = delete;
  PosixFileLock& operator=(const PosixFileLock&) = delete;

  const std::string& Name() const override { return name_; }

 private:
  const int fd_;
  const std::string name_;
};

}  // namespace

Result<std::unique_ptr<FileLock>> TryLockFile(std::string_view path) {
  std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(ErrnoPathError("open", p, errno));
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Unexpected(Error::Make<PathError>("lock", p, ErrLocked));
    return Unexpected(ErrnoPathError("lock", p, err));
  }
  return std::unique_ptr<FileLock>(std::make_unique<PosixFileLock>(fd, std::move(p)));
}

}  // namespace platform::fs

#endif  // _WIN32
