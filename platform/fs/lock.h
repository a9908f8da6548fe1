// Advisory locks on files: how one process takes a folder for itself (a
// lock on a file in it) against others that ask the same.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::fs {

// The lock is held by another process, or by another FileLock of this one.
inline constexpr SentinelError ErrLocked{"locked by another process"};

// An exclusive advisory lock on one file, held while the object lives and
// released by its destructor. POSIX hosts use flock(2) on a descriptor that
// is closed on exec; Windows uses LockFileEx over the whole file on a handle
// that is not inherited. Either way the operating system releases the lock
// when the process ends, however it ends (a crash, SIGKILL), so a lock
// never outlives its holder, and a child process never holds it.
//
// Advisory: it keeps out only those that ask for the lock; the file can
// still be opened by anyone. (On Windows, the locked range of the file
// cannot be read or written through other handles; lock files are meant to
// be empty.)
//
// Release leaves the file in place on purpose: removing it would let a run
// that had opened the old file and one that creates a new file both hold
// "the" lock.
//
// Not safe for concurrent use; a lock belongs to one owner.
class FileLock {
 public:
  virtual ~FileLock() = default;
  // The path the lock was taken with.
  virtual const std::string& Name() const = 0;
};

// Opens path (created when missing, permissions 0666 less the umask; its
// folder must exist) and takes the lock on it without waiting.
// Errors: "lock <path>: locked by another process" (platform::Is(err,
// ErrLocked)) when it is held; the system's errors of opening ("open
// <path>: ...") or locking ("lock <path>: ...") otherwise.
Result<std::unique_ptr<FileLock>> TryLockFile(std::string_view path);

}  // namespace platform::fs
