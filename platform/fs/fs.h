// File-system access behind a small interface, so that tests can swap one
// call (or run host-specific code over a fake), plus the walk, listing and
// pattern helpers built on it.
//
// Errors name the operation and the path the way users expect
// ("open /x/y: no such file or directory") and can be tested for a kind with
// platform::Is(err, ErrNotExist) and friends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"
#include "platform/path/path.h"

namespace platform::fs {

inline constexpr SentinelError ErrNotExist{"file does not exist"};
inline constexpr SentinelError ErrExist{"file already exists"};
inline constexpr SentinelError ErrPermission{"permission denied"};
// A malformed pattern for Match or Glob.
inline constexpr SentinelError ErrBadPattern{"syntax error in pattern"};
// The error of a walk callback that skips this directory (or, for a file,
// the rest of its directory). Walk itself then succeeds.
inline constexpr SentinelError SkipDir{"skip this directory"};
// The error of a walk callback that stops the walk; Walk then succeeds.
inline constexpr SentinelError SkipAll{"skip everything and stop the walk"};

// An operating-system error number, with the system's lower-case message.
class SyscallError final : public ErrorImpl {
 public:
  explicit SyscallError(int err) : errno_(err) {}
  // A Windows system error code (GetLastError) with the errno value of the
  // same kind, or 0 when there is none; prefer FromWindows.
  SyscallError(int err, uint32_t windows_code) : errno_(err), windows_code_(windows_code) {}
  // An error for a Windows system error code. Errno() and the kind tests
  // (IsNotExist, IsExist, ErrPermission) then work as for the matching
  // errno value; the message is the system's text for the code.
  static Error FromWindows(uint32_t code);
  std::string Message() const override;
  bool Is(const Error& target) const override;
  int Errno() const { return errno_; }
  // The Windows system error code, or 0 for an errno error.
  uint32_t WindowsCode() const { return windows_code_; }

 private:
  int errno_;
  uint32_t windows_code_ = 0;
};

// "op path: cause".
class PathError final : public ErrorImpl {
 public:
  PathError(std::string op, std::string path, Error cause)
      : op_(std::move(op)), path_(std::move(path)), cause_(std::move(cause)) {}
  std::string Message() const override { return op_ + " " + path_ + ": " + cause_.Message(); }
  Error Unwrap() const override { return cause_; }
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }

 private:
  std::string op_, path_;
  Error cause_;
};

// Builds a PathError from an operating-system error number.
Error ErrnoPathError(std::string op, std::string path, int err);
// Builds a PathError from a Windows system error code.
Error WindowsPathError(std::string op, std::string path, uint32_t code);

inline bool IsNotExist(const Error& err) { return Is(err, ErrNotExist); }
inline bool IsExist(const Error& err) { return Is(err, ErrExist); }

enum class FileType { kRegular, kDirectory, kSymlink, kCharDevice, kBlockDevice, kNamedPipe, kSocket, kOther };

// Mode bits beyond the permissions, with their POSIX values.
inline constexpr uint32_t kModeSetuid = 04000;
inline constexpr uint32_t kModeSetgid = 02000;
inline constexpr uint32_t kModeSticky = 01000;

struct FileInfo {
  std::string name;  // last path element
  FileType type = FileType::kRegular;
  uint32_t mode = 0;  // permission bits (0777) plus kModeSetuid/kModeSetgid/kModeSticky
  int64_t size = 0;
  int64_t mtime_sec = 0;  // modification time, seconds since the Unix epoch
  int32_t mtime_nsec = 0;  // and nanoseconds, 0..999999999
  uint32_t uid = 0, gid = 0;
  uint32_t dev_major = 0, dev_minor = 0;  // device files only
  std::string link_target;                 // symbolic links (from Lstat) only

  bool IsDir() const { return type == FileType::kDirectory; }
  bool IsRegular() const { return type == FileType::kRegular; }
  bool IsSymlink() const { return type == FileType::kSymlink; }
};

// An open file. Not safe for concurrent use. Destroying it closes it;
// Close() is for the caller who must know the outcome (a file written).
class File : public io::ReadCloser, public io::Writer {
 public:
  // The name the file was opened with.
  virtual const std::string& Name() const = 0;
  virtual Result<FileInfo> Stat() = 0;
  // Moves the read and write position to `offset` bytes from the start.
  // Files that cannot seek (pipes, devices, test doubles) fail; this default
  // does so with "seek <name>: not supported".
  virtual Status Seek(int64_t offset);
};

// Flags for OpenFile; combine with |.
enum OpenFlags : int {
  kReadOnly = 0,
  kWriteOnly = 1,
  kReadWrite = 2,
  kCreate = 0x10,
  kTruncate = 0x20,
  kExclusive = 0x40,
  kAppend = 0x80,
};

// The file-system operations the program uses. Implementations are safe for
// concurrent use.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Information about the file a path names, following symbolic links.
  virtual Result<FileInfo> Stat(std::string_view path) = 0;
  // Information about the path itself; a symbolic link is reported as one,
  // with its target.
  virtual Result<FileInfo> Lstat(std::string_view path) = 0;
  // The names in a directory, in ascending byte order, without "." and "..".
  virtual Result<std::vector<std::string>> ReadDirNames(std::string_view path) = 0;
  virtual Result<std::unique_ptr<File>> OpenFile(std::string_view path, int flags, uint32_t perm) = 0;
  // Creates a directory and any missing parents; an existing directory is
  // not an error.
  virtual Status MkdirAll(std::string_view path, uint32_t perm) = 0;
  // Creates a new file in dir (the system's temporary folder when empty)
  // opened for reading and writing with permissions 0600. The name is
  // pattern with its last "*" replaced by a random text (or the text
  // appended). Never opens an existing file.
  virtual Result<std::unique_ptr<File>> CreateTemp(std::string_view dir, std::string_view pattern) = 0;
  // Renames, replacing an existing file at `to`.
  virtual Status Rename(std::string_view from, std::string_view to) = 0;
  virtual Result<std::string> Readlink(std::string_view path) = 0;
  // Removes a file or an empty directory.
  virtual Status Remove(std::string_view path) = 0;
  virtual Status Chmod(std::string_view path, uint32_t mode) = 0;
  // The working directory.
  virtual Result<std::string> Getwd() = 0;

  // Convenience forms.
  Result<std::unique_ptr<File>> Open(std::string_view path) { return OpenFile(path, kReadOnly, 0); }
  Result<std::unique_ptr<File>> Create(std::string_view path) {
    return OpenFile(path, kReadWrite | kCreate | kTruncate, 0666);
  }
};

// The operating system's file system.
FileSystem& Default();

// The process's standard input, through the C library (every host has it).
// Closing the stream leaves the input open: it is the process's. A read
// failure is a PathError for "/dev/stdin".
std::unique_ptr<io::ReadCloser> StandardInput();

// Forwards every call to a target; subclass it to change one call in a test
// or to translate paths. REQUIRES: *target outlives the wrapper.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}
  FileSystem& target() const { return target_; }

  Result<FileInfo> Stat(std::string_view p) override { return target_.Stat(p); }
  Result<FileInfo> Lstat(std::string_view p) override { return target_.Lstat(p); }
  Result<std::vector<std::string>> ReadDirNames(std::string_view p) override { return target_.ReadDirNames(p); }
  Result<std::unique_ptr<File>> OpenFile(std::string_view p, int flags, uint32_t perm) override {
    return target_.OpenFile(p, flags, perm);
  }
  Status MkdirAll(std::string_view p, uint32_t perm) override { return target_.MkdirAll(p, perm); }
  Result<std::unique_ptr<File>> CreateTemp(std::string_view dir, std::string_view pattern) override {
    return target_.CreateTemp(dir, pattern);
  }
  Status Rename(std::string_view from, std::string_view to) override { return target_.Rename(from, to); }
  Result<std::string> Readlink(std::string_view p) override { return target_.Readlink(p); }
  Status Remove(std::string_view p) override { return target_.Remove(p); }
  Status Chmod(std::string_view p, uint32_t mode) override { return target_.Chmod(p, mode); }
  Result<std::string> Getwd() override { return target_.Getwd(); }

 private:
  FileSystem& target_;
};

// Lists a directory: the entries' Lstat information in ascending byte order
// of name. Entries that vanish while listing are left out.
Result<std::vector<FileInfo>> ListDir(FileSystem& fs, std::string_view path);
inline Result<std::vector<FileInfo>> ListDir(std::string_view path) { return ListDir(Default(), path); }

// Called for every item of a walk: its path (root joined with the relative
// path by the walk's rules), its information (nullptr when it could not be
// examined) and the error of examining or listing it (empty when there was
// none). Failing ends the walk with that error, except SkipDir and SkipAll
// (see above).
using WalkFunc = std::function<Status(const std::string& path, const FileInfo* info, const Error& err)>;

// Walks the tree at root: root first, each directory before its contents,
// names in ascending byte order, symbolic links not followed. A directory is
// listed before its callback runs; a listing failure is handed to that
// callback (and its contents are not visited), an item that cannot be
// examined is handed over with its error and no information.
Status Walk(FileSystem& fs, const path::Rules& rules, std::string_view root, const WalkFunc& fn);
inline Status Walk(std::string_view root, const WalkFunc& fn) { return Walk(Default(), path::Host(), root, fn); }

// Reports whether name matches the shell pattern: "*" any run of
// non-separator characters, "?" one non-separator character, "[...]" a
// class with ranges and "^" negation, "\\" an escape (under Unix rules only;
// under Windows rules the backslash is a separator). A malformed pattern
// gives ErrBadPattern.
Result<bool> Match(const path::Rules& rules, std::string_view pattern, std::string_view name);
inline Result<bool> Match(std::string_view pattern, std::string_view name) {
  return Match(path::Host(), pattern, name);
}

// The paths matching pattern, in ascending order within each directory;
// I/O errors are ignored, a malformed pattern gives ErrBadPattern.
Result<std::vector<std::string>> Glob(FileSystem& fs, const path::Rules& rules, std::string_view pattern);
inline Result<std::vector<std::string>> Glob(std::string_view pattern) {
  return Glob(Default(), path::Host(), pattern);
}

}  // namespace platform::fs
