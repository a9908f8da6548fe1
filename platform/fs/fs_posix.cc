// The POSIX file system.
#ifndef _WIN32

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "platform/fs/fs.h"

namespace platform::fs {
namespace {

std::string Base(std::string_view p) { return path::Unix().Base(p); }

FileInfo InfoFromStat(std::string_view p, const struct stat& st) {
  FileInfo info;
  info.name = Base(p);
  switch (st.st_mode & S_IFMT) {
    case S_IFREG: info.type = FileType::kRegular; break;
    case S_IFDIR: info.type = FileType::kDirectory; break;
    case S_IFLNK: info.type = FileType::kSymlink; break;
    case S_IFCHR: info.type = FileType::kCharDevice; break;
    case S_IFBLK: info.type = FileType::kBlockDevice; break;
    case S_IFIFO: info.type = FileType::kNamedPipe; break;
    case S_IFSOCK: info.type = FileType::kSocket; break;
    default: info.type = FileType::kOther;
  }
  info.mode = st.st_mode & 07777;
  info.size = static_cast<int64_t>(st.st_size);
  info.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  info.mtime_nsec = static_cast<int32_t>(st.st_mtim.tv_nsec);
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  if (info.type == FileType::kCharDevice || info.type == FileType::kBlockDevice) {
    info.dev_major = major(st.st_rdev);
    info.dev_minor = minor(st.st_rdev);
  }
  return info;
}

Result<std::string> ReadlinkRaw(const std::string& p) {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return Unexpected(ErrnoPathError("readlink", p, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // A destructor cannot report; Close is for the caller who must know.
  ~PosixFile() override { Close().IgnoreError(); }

  const std::string& Name() const override { return name_; }

  Result<size_t> Read(std::span<char> buf) override {
    if (fd_ < 0) return Unexpected(ErrnoPathError("read", name_, EBADF));
    if (buf.empty()) return 0;
    while (true) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Unexpected(io::ErrEOF);
      if (errno != EINTR) return Unexpected(ErrnoPathError("read", name_, errno));
    }
  }

  Status Write(std::string_view data) override {
    if (fd_ < 0) return Unexpected(ErrnoPathError("write", name_, EBADF));
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Unexpected(ErrnoPathError("write", name_, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

  Status Close() override {
    if (fd_ < 0) return Ok();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return Unexpected(ErrnoPathError("close", name_, errno));
    return Ok();
  }

  Status Seek(int64_t offset) override {
    if (fd_ < 0) return Unexpected(ErrnoPathError("seek", name_, EBADF));
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return Unexpected(ErrnoPathError("seek", name_, errno));
    return Ok();
  }

  Result<FileInfo> Stat() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Unexpected(ErrnoPathError("stat", name_, errno));
    return InfoFromStat(name_, st);
  }

 private:
  int fd_;
  std::string name_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<FileInfo> Stat(std::string_view path) override {
    std::string p(path);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return Unexpected(ErrnoPathError("stat", p, errno));
    return InfoFromStat(p, st);
  }

  Result<FileInfo> Lstat(std::string_view path) override {
    std::string p(path);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return Unexpected(ErrnoPathError("lstat", p, errno));
    FileInfo info = InfoFromStat(p, st);
    if (info.IsSymlink()) info.link_target = PW_TRY(ReadlinkRaw(p));
    return info;
  }

  Result<std::vector<std::string>> ReadDirNames(std::string_view path) override {
    std::string p(path);
    DIR* d = ::opendir(p.c_str());
    if (!d) return Unexpected(ErrnoPathError("open", p, errno));
    std::vector<std::string> names;
    while (true) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (!e) {
        int err = errno;
        ::closedir(d);
        if (err != 0) return Unexpected(ErrnoPathError("readdirent", p, err));
        break;
      }
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<std::unique_ptr<File>> OpenFile(std::string_view path, int flags, uint32_t perm) override {
    std::string p(path);
    int oflags = O_CLOEXEC;
    switch (flags & 3) {
      case kWriteOnly: oflags |= O_WRONLY; break;
      case kReadWrite: oflags |= O_RDWR; break;
      default: oflags |= O_RDONLY;
    }
    if (flags & kCreate) oflags |= O_CREAT;
    if (flags & kTruncate) oflags |= O_TRUNC;
    if (flags & kExclusive) oflags |= O_EXCL;
    if (flags & kAppend) oflags |= O_APPEND;
    int fd;
    do {
      fd = ::open(p.c_str(), oflags, static_cast<mode_t>(perm));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Unexpected(ErrnoPathError("open", p, errno));
    return std::make_unique<PosixFile>(fd, p);
  }

  Status MkdirAll(std::string_view path, uint32_t perm) override {
    std::string p(path);
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Ok();
      return Unexpected(ErrnoPathError("mkdir", p, ENOTDIR));
    }
    std::string trimmed = p;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    size_t slash = trimmed.rfind('/');
    if (slash != std::string::npos && slash > 0) PW_TRY(MkdirAll(trimmed.substr(0, slash), perm));
    if (::mkdir(p.c_str(), static_cast<mode_t>(perm)) != 0) {
      int err = errno;
      if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
      return Unexpected(ErrnoPathError("mkdir", p, err));
    }
    return Ok();
  }

  Result<std::unique_ptr<File>> CreateTemp(std::string_view dir, std::string_view pattern) override {
    std::string d(dir);
    if (d.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      d = tmp && *tmp ? tmp : "/tmp";
    }
    if (pattern.find('/') != std::string_view::npos) {
      return Unexpected(Error::Make<PathError>("createtemp", std::string(pattern),
                                               Error::New("pattern contains path separator")));
    }
    std::string prefix(pattern), suffix;
    if (size_t star = pattern.rfind('*'); star != std::string_view::npos) {
      prefix = pattern.substr(0, star);
      suffix = pattern.substr(star + 1);
    }
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int tries = 0; tries < 10000; ++tries) {
      std::string name = d + "/" + prefix + std::to_string(rng() % 10000000000ULL) + suffix;
      int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) return std::make_unique<PosixFile>(fd, name);
      if (errno != EEXIST) return Unexpected(ErrnoPathError("open", name, errno));
    }
    return Unexpected(Error::Make<PathError>("createtemp", d + "/" + std::string(pattern), ErrExist));
  }

  Status Rename(std::string_view from, std::string_view to) override {
    std::string f(from), t(to);
    if (::rename(f.c_str(), t.c_str()) != 0) {
      return Unexpected(Error::Make<PathError>("rename", f + " " + t, Error::Make<SyscallError>(errno)));
    }
    return Ok();
  }

  Result<std::string> Readlink(std::string_view path) override { return ReadlinkRaw(std::string(path)); }

  Status Remove(std::string_view path) override {
    std::string p(path);
    if (::unlink(p.c_str()) == 0) return Ok();
    int err = errno;
    if (::rmdir(p.c_str()) == 0) return Ok();
    if (errno != ENOTDIR) err = errno;
    return Unexpected(ErrnoPathError("remove", p, err));
  }

  Status Chmod(std::string_view path, uint32_t mode) override {
    std::string p(path);
    if (::chmod(p.c_str(), static_cast<mode_t>(mode)) != 0) return Unexpected(ErrnoPathError("chmod", p, errno));
    return Ok();
  }

  Result<std::string> Getwd() override {
    std::string buf(4096, '\0');
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) return Unexpected(Error::Make<PathError>("getwd", ".", Error::Make<SyscallError>(errno)));
      buf.resize(buf.size() * 2);
    }
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return buf;
  }
};

}  // namespace

FileSystem& Default() {
  static PosixFileSystem* fs = new PosixFileSystem();  // never destroyed: usable during exit
  return *fs;
}

}  // namespace platform::fs

#endif  // _WIN32
