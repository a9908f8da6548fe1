// The Windows file system, on the wide-character Win32 API. Paths are UTF-8
// on our side and converted at each call; both separators are accepted, as
// Windows itself does.
//
// Where Windows differs from POSIX:
// - There are no permission bits: files read as 0666 (0444 when read-only),
//   directories as 0777; Chmod sets or clears the read-only attribute
//   from the owner's write bit, and creating a file without that bit makes
//   it read-only. MkdirAll ignores perm.
// - Symbolic links and junctions are reparse points; Lstat reports them as
//   links, with their target, and does not follow them.
// - Files are opened with every sharing mode, so that an open file can be
//   renamed or removed by others as on POSIX.
// - Handles are never inherited by child processes (the close-on-exec of
//   POSIX).
#ifdef _WIN32

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/fs/internal/windows_rules.h"
#include "platform/win32/win32.h"

namespace platform::fs {
namespace {

using win32::Handle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Reads and writes of at most this many bytes per call (DWORD counts).
constexpr size_t kMaxIO = 1 << 30;

Error LastError(std::string_view op, std::string_view p) {
  return WindowsPathError(std::string(op), std::string(p), GetLastError());
}

// The wide form of a path, or the PathError of an unconvertible one.
Result<std::wstring> Wide(std::string_view op, std::string_view p) {
  auto w = win32::Widen(p);
  if (!w) return Unexpected(WindowsPathError(std::string(op), std::string(p), w.error()));
  return std::move(*w);
}

std::string Base(std::string_view p) { return path::Windows().Base(p); }

uint64_t U64(DWORD high, DWORD low) { return static_cast<uint64_t>(high) << 32 | low; }

FileInfo InfoFromData(std::string_view p, DWORD attrs, const FILETIME& mtime, uint64_t size) {
  FileInfo info;
  info.name = Base(p);
  info.type = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileType::kDirectory : FileType::kRegular;
  info.mode = internal::ModeFromAttributes(attrs);
  info.size = info.IsDir() ? 0 : static_cast<int64_t>(size);
  internal::UnixTime t = internal::UnixTimeFromFiletime(U64(mtime.dwHighDateTime, mtime.dwLowDateTime));
  info.mtime_sec = t.sec;
  info.mtime_nsec = t.nsec;
  return info;
}

// The target of the link that h (opened with FILE_FLAG_OPEN_REPARSE_POINT)
// is, in UTF-8.
Result<std::string> ReadlinkHandle(HANDLE h, std::string_view p) {
  std::vector<char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD n = 0;
  if (!DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()), &n,
                       nullptr)) {
    return Unexpected(LastError("readlink", p));
  }
  auto target = internal::ReparseTarget(std::string_view(buf.data(), n));
  if (!target) {
    // Other reparse points are no links: EINVAL, as readlink(2) gives for
    // a file that is not a link.
    return Unexpected(ErrnoPathError("readlink", std::string(p), EINVAL));
  }
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  return win32::Narrow(std::wstring_view(reinterpret_cast<const wchar_t*>(target->data()), target->size()));
}

// Information through an open handle. Devices and pipes (NUL, CON, named
// pipes) have no file information; they get their type only.
Result<FileInfo> InfoFromHandle(HANDLE h, std::string_view op, std::string_view p) {
  switch (GetFileType(h)) {
    case FILE_TYPE_CHAR: {
      FileInfo info;
      info.name = Base(p);
      info.type = FileType::kCharDevice;
      info.mode = 0666;
      return info;
    }
    case FILE_TYPE_PIPE: {
      FileInfo info;
      info.name = Base(p);
      info.type = FileType::kNamedPipe;
      info.mode = 0666;
      return info;
    }
    default:
      break;
  }
  BY_HANDLE_FILE_INFORMATION d;
  if (!GetFileInformationByHandle(h, &d)) return Unexpected(LastError(op, p));
  return InfoFromData(p, d.dwFileAttributes, d.ftLastWriteTime, U64(d.nFileSizeHigh, d.nFileSizeLow));
}

// Information from the directory entry, without opening the file: for
// files that another process holds open without sharing.
Result<FileInfo> InfoFromAttributes(const std::wstring& w, std::string_view op, std::string_view p) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &d)) return Unexpected(LastError(op, p));
  return InfoFromData(p, d.dwFileAttributes, d.ftLastWriteTime, U64(d.nFileSizeHigh, d.nFileSizeLow));
}

Result<FileInfo> StatPath(std::string_view p, bool follow) {
  const char* op = follow ? "stat" : "lstat";
  std::wstring w = PW_TRY(Wide(op, p));
  if (w.empty()) return Unexpected(WindowsPathError(op, std::string(p), ERROR_PATH_NOT_FOUND));
  // FILE_FLAG_BACKUP_SEMANTICS lets directories be opened too.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  Handle h(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!h.valid()) {
    if (GetLastError() == ERROR_SHARING_VIOLATION) return InfoFromAttributes(w, op, p);
    return Unexpected(LastError(op, p));
  }
  FileInfo info = PW_TRY(InfoFromHandle(h.get(), op, p));
  if (follow) return info;
  BY_HANDLE_FILE_INFORMATION d;
  if (!GetFileInformationByHandle(h.get(), &d) || (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return info;
  }
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return Unexpected(LastError(op, p));
  }
  if (!internal::IsLinkTag(tag.ReparseTag)) return info;
  info.type = FileType::kSymlink;
  info.size = 0;
  info.link_target = PW_TRY(ReadlinkHandle(h.get(), p));
  return info;
}

class WindowsFile final : public File {
 public:
  WindowsFile(Handle h, std::string name) : h_(std::move(h)), name_(std::move(name)) {}
  // A destructor cannot report; Close is for the caller who must know.
  ~WindowsFile() override { Close().IgnoreError(); }

  const std::string& Name() const override { return name_; }

  Result<size_t> Read(std::span<char> buf) override {
    if (!h_.valid()) return Unexpected(ErrnoPathError("read", name_, EBADF));
    if (buf.empty()) return 0;
    DWORD n = 0;
    if (!ReadFile(h_.get(), buf.data(), static_cast<DWORD>(std::min(buf.size(), kMaxIO)), &n, nullptr)) {
      DWORD err = GetLastError();
      // The writer of a pipe has closed its end: the end of the data.
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return Unexpected(io::ErrEOF);
      return Unexpected(WindowsPathError("read", name_, err));
    }
    if (n == 0) return Unexpected(io::ErrEOF);
    return static_cast<size_t>(n);
  }

  Status Write(std::string_view data) override {
    if (!h_.valid()) return Unexpected(ErrnoPathError("write", name_, EBADF));
    while (!data.empty()) {
      DWORD n = 0;
      if (!WriteFile(h_.get(), data.data(), static_cast<DWORD>(std::min(data.size(), kMaxIO)), &n, nullptr)) {
        return Unexpected(LastError("write", name_));
      }
      data.remove_prefix(n);
    }
    return Ok();
  }

  Status Close() override {
    if (!h_.valid()) return Ok();
    if (!h_.Close()) return Unexpected(LastError("close", name_));
    return Ok();
  }

  Status Seek(int64_t offset) override {
    if (!h_.valid()) return Unexpected(ErrnoPathError("seek", name_, EBADF));
    LARGE_INTEGER to;
    to.QuadPart = offset;
    if (!SetFilePointerEx(h_.get(), to, nullptr, FILE_BEGIN)) return Unexpected(LastError("seek", name_));
    return Ok();
  }

  Result<FileInfo> Stat() override {
    if (!h_.valid()) return Unexpected(ErrnoPathError("stat", name_, EBADF));
    return InfoFromHandle(h_.get(), "stat", name_);
  }

 private:
  Handle h_;
  std::string name_;
};

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

class WindowsFileSystem final : public FileSystem {
 public:
  Result<FileInfo> Stat(std::string_view path) override { return StatPath(path, true); }

  Result<FileInfo> Lstat(std::string_view path) override { return StatPath(path, false); }

  Result<std::vector<std::string>> ReadDirNames(std::string_view path) override {
    std::wstring w = PW_TRY(Wide("open", path));
    if (w.empty()) return Unexpected(WindowsPathError("open", std::string(path), ERROR_PATH_NOT_FOUND));
    std::wstring pattern = w;
    if (!IsSep(pattern.back()) && pattern.back() != L':') pattern.push_back(L'\\');
    pattern.push_back(L'*');
    WIN32_FIND_DATAW d;
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
    std::vector<std::string> names;
    if (find == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      // No match at all: an empty folder without "." and ".." (a drive's
      // root), or no folder.
      DWORD attrs = GetFileAttributesW(w.c_str());
      if (err == ERROR_FILE_NOT_FOUND && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        return names;
      }
      if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) err = ERROR_DIRECTORY;
      return Unexpected(WindowsPathError("open", std::string(path), err));
    }
    DWORD err = ERROR_SUCCESS;
    do {
      std::wstring_view n = d.cFileName;
      if (n == L"." || n == L"..") continue;
      names.push_back(win32::Narrow(n));
    } while (FindNextFileW(find, &d));
    err = GetLastError();
    FindClose(find);
    if (err != ERROR_NO_MORE_FILES) return Unexpected(WindowsPathError("readdirent", std::string(path), err));
    // Byte order of the UTF-8 names, as on every host.
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<std::unique_ptr<File>> OpenFile(std::string_view path, int flags, uint32_t perm) override {
    std::string p(path);
    std::wstring w = PW_TRY(Wide("open", p));
    if (w.empty()) return Unexpected(WindowsPathError("open", p, ERROR_PATH_NOT_FOUND));
    const bool writes = (flags & 3) == kWriteOnly || (flags & 3) == kReadWrite;
    const bool truncate = writes && (flags & kTruncate);
    DWORD access = 0;
    if ((flags & 3) != kWriteOnly) access |= GENERIC_READ;
    if (writes) {
      // Append-only access makes every write go to the end of the file, as
      // O_APPEND does. Truncation needs the plain write access; writes then
      // follow on from the emptied file's start.
      access |= (flags & kAppend) && !truncate ? (FILE_GENERIC_WRITE & ~FILE_WRITE_DATA) : GENERIC_WRITE;
    }
    DWORD disposition = OPEN_EXISTING;
    if (flags & kCreate) disposition = (flags & kExclusive) ? CREATE_NEW : OPEN_ALWAYS;
    // No owner write bit: a read-only file, the only permission Windows has.
    DWORD attrs = (flags & kCreate) && (perm & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    Handle h(CreateFileW(w.c_str(), access, kShareAll, nullptr, disposition, attrs | FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr));
    if (!h.valid()) return Unexpected(LastError("open", p));
    // Truncating by hand instead of CREATE_ALWAYS/TRUNCATE_EXISTING keeps
    // the attributes of an existing file, as O_TRUNC does.
    const bool existed = disposition == OPEN_EXISTING || GetLastError() == ERROR_ALREADY_EXISTS;
    if (truncate && existed && !SetEndOfFile(h.get())) return Unexpected(LastError("open", p));
    return std::make_unique<WindowsFile>(std::move(h), p);
  }

  Status MkdirAll(std::string_view path, uint32_t perm) override {
    std::string p(path);
    std::wstring w = PW_TRY(Wide("mkdir", p));
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Ok();
      return Unexpected(WindowsPathError("mkdir", p, ERROR_DIRECTORY));
    }
    // The parent, unless only the volume name ("C:", "\\host\share") is left.
    const path::Rules rules = path::Windows();
    size_t volume = rules.VolumeName(p).size();
    size_t end = p.size();
    while (end > volume + 1 && rules.IsSeparator(p[end - 1])) --end;
    size_t sep = end;
    while (sep > volume && !rules.IsSeparator(p[sep - 1])) --sep;
    while (sep > volume + 1 && rules.IsSeparator(p[sep - 1])) --sep;
    if (sep > volume && !(sep == volume + 1 && rules.IsSeparator(p[volume]))) {
      PW_TRY(MkdirAll(std::string_view(p).substr(0, sep), perm));
    }
    if (!CreateDirectoryW(w.c_str(), nullptr)) {
      DWORD err = GetLastError();
      attrs = GetFileAttributesW(w.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return Ok();
      return Unexpected(WindowsPathError("mkdir", p, err));
    }
    return Ok();
  }

  // The file gets the default access-control list inherited from its folder
  // (for the temporary folder, the user's own profile folder): the closest
  // Windows has to 0600 without writing an explicit ACL.
  Result<std::unique_ptr<File>> CreateTemp(std::string_view dir, std::string_view pattern) override {
    std::string d(dir);
    if (d.empty()) {
      wchar_t buf[MAX_PATH + 2];
      DWORD n = GetTempPathW(static_cast<DWORD>(std::size(buf)), buf);
      if (n == 0 || n >= std::size(buf)) {
        return Unexpected(WindowsPathError("createtemp", std::string(pattern), GetLastError()));
      }
      d = win32::Narrow(std::wstring_view(buf, n));
    }
    if (pattern.find_first_of("/\\") != std::string_view::npos) {
      return Unexpected(Error::Make<PathError>("createtemp", std::string(pattern),
                                               Error::New("pattern contains path separator")));
    }
    while (d.size() > 1 && path::Windows().IsSeparator(d.back()) && d[d.size() - 2] != ':') d.pop_back();
    if (!d.empty() && !path::Windows().IsSeparator(d.back()) && d.back() != ':') d.push_back('\\');
    std::string prefix(pattern), suffix;
    if (size_t star = pattern.rfind('*'); star != std::string_view::npos) {
      prefix = pattern.substr(0, star);
      suffix = pattern.substr(star + 1);
    }
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int tries = 0; tries < 10000; ++tries) {
      std::string name = d + prefix + std::to_string(rng() % 10000000000ULL) + suffix;
      std::wstring w = PW_TRY(Wide("open", name));
      Handle h(CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
      if (h.valid()) return std::make_unique<WindowsFile>(std::move(h), name);
      DWORD err = GetLastError();
      if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
        return Unexpected(WindowsPathError("open", name, err));
      }
    }
    return Unexpected(Error::Make<PathError>("createtemp", d + std::string(pattern), ErrExist));
  }

  Status Rename(std::string_view from, std::string_view to) override {
    std::string f(from), t(to);
    auto rename_error = [&](uint32_t code) {
      return Unexpected(Error::Make<PathError>("rename", f + " " + t, SyscallError::FromWindows(code)));
    };
    auto wf = win32::Widen(f);
    if (!wf) return rename_error(wf.error());
    auto wt = win32::Widen(t);
    if (!wt) return rename_error(wt.error());
    // Replaces an existing file at `to` in one step, as rename(2) does; a
    // move to another volume fails as it does there.
    if (!MoveFileExW(wf->c_str(), wt->c_str(), MOVEFILE_REPLACE_EXISTING)) return rename_error(GetLastError());
    return Ok();
  }

  Result<std::string> Readlink(std::string_view path) override {
    std::wstring w = PW_TRY(Wide("readlink", path));
    Handle h(CreateFileW(w.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return Unexpected(LastError("readlink", path));
    return ReadlinkHandle(h.get(), path);
  }

  Status Remove(std::string_view path) override {
    std::string p(path);
    std::wstring w = PW_TRY(Wide("remove", p));
    if (DeleteFileW(w.c_str())) return Ok();
    DWORD file_err = GetLastError();
    if (RemoveDirectoryW(w.c_str())) return Ok();
    DWORD dir_err = GetLastError();
    if (dir_err == ERROR_DIRECTORY && file_err == ERROR_ACCESS_DENIED) {
      // A read-only file: POSIX removes those when the folder allows it, so
      // clear the attribute and try again (and put it back on failure).
      DWORD attrs = GetFileAttributesW(w.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
          SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
        if (DeleteFileW(w.c_str())) return Ok();
        file_err = GetLastError();
        SetFileAttributesW(w.c_str(), attrs);
      }
    }
    // The directory's error, unless the path is no directory.
    return Unexpected(WindowsPathError("remove", p, dir_err != ERROR_DIRECTORY ? dir_err : file_err));
  }

  Status Chmod(std::string_view path, uint32_t mode) override {
    std::string p(path);
    std::wstring w = PW_TRY(Wide("chmod", p));
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return Unexpected(LastError("chmod", p));
    DWORD want = (mode & 0200) != 0 ? attrs & ~FILE_ATTRIBUTE_READONLY : attrs | FILE_ATTRIBUTE_READONLY;
    if (want != attrs && !SetFileAttributesW(w.c_str(), want)) return Unexpected(LastError("chmod", p));
    return Ok();
  }

  Result<std::string> Getwd() override {
    std::wstring buf(MAX_PATH, L'\0');
    while (true) {
      DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
      if (n == 0) return Unexpected(LastError("getwd", "."));
      if (n < buf.size()) {
        buf.resize(n);
        return win32::Narrow(buf);
      }
      buf.resize(n);  // n is the size needed, with the final NUL
    }
  }
};

}  // namespace

FileSystem& Default() {
  static WindowsFileSystem* fs = new WindowsFileSystem();  // never destroyed: usable during exit
  return *fs;
}

}  // namespace platform::fs

#endif  // _WIN32
