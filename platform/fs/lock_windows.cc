// File locks on Windows: LockFileEx over the whole file.
#ifdef _WIN32

#include <windows.h>

#include "platform/fs/fs.h"
#include "platform/fs/lock.h"
#include "platform/win32/win32.h"

namespace platform::fs {
namespace {

using win32::Handle;

class WindowsFileLock final : public FileLock {
 public:
  WindowsFileLock(Handle h, std::string name) : h_(std::move(h)), name_(std::move(name)) {}
  // Unlocked first: Windows releases the locks of a closed handle only
  // "when the system has resources", not at once.
  ~WindowsFileLock() override {
    OVERLAPPED whole = {};
    UnlockFileEx(h_.get(), 0, MAXDWORD, MAXDWORD, &whole);
  }
  WindowsFileLock(const WindowsFileLock&) = delete;
  WindowsFileLock& operator=(const WindowsFileLock&) = delete;

  const std::string& Name() const override { return name_; }

 private:
  Handle h_;
  const std::string name_;
};

}  // namespace

Result<std::unique_ptr<FileLock>> TryLockFile(std::string_view path) {
  std::string p(path);
  auto w = win32::Widen(p);
  if (!w) return Unexpected(WindowsPathError("open", p, w.error()));
  // Every sharing mode, as the file system's own opens: the lock, not the
  // sharing, is what keeps other runs out. Not inherited (null security
  // attributes).
  Handle h(CreateFileW(w->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return Unexpected(WindowsPathError("open", p, GetLastError()));
  OVERLAPPED whole = {};
  if (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    const DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
      return Unexpected(Error::Make<PathError>("lock", p, ErrLocked));
    }
    return Unexpected(WindowsPathError("lock", p, err));
  }
  return std::unique_ptr<FileLock>(std::make_unique<WindowsFileLock>(std::move(h), std::move(p)));
}

}  // namespace platform::fs

#endif  // _WIN32
