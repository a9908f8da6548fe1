// The host-independent helpers, on the platform layer's file system. The
// host forms (temporary folders, the environment, processes, sockets) are in
// common_posix.cc and common_windows.cc.
#include "testsupport/common/common.h"

#include <stdexcept>

#include <fmt/format.h>

#include "platform/fs/fs.h"
#include "platform/io.h"
#include "platform/path/path.h"

namespace testsupport {

namespace fs = platform::fs;

// Removes depth first: a folder's entries go before the folder itself. On the first child that
// cannot be read or removed, that error is returned and the rest is left in place.
platform::Status RemoveAll(const std::string& path) {
  fs::FileSystem& files = fs::Default();
  // Lstat reports a symbolic link as itself, so a link to a folder fails IsDir and is removed as a
  // link. Its target's contents stay untouched.
  auto info = files.Lstat(path);
  if (!info) {
    if (fs::IsNotExist(info.error())) return platform::Ok();
    return platform::Unexpected(info.error());
  }
  if (info->IsDir()) {
    for (const std::string& name : PW_TRY(files.ReadDirNames(path))) {
      PW_TRY(RemoveAll(path + platform::path::Host().Separator() + name));
    }
  }
  platform::Status removed = files.Remove(path);
  // 0200 is the owner's write bit. The retry happens only when the first Remove failed and the
  // file lacked that bit; for example, mode 0444 becomes 0444 | 0200 = 0644 before the second try.
  if (!removed && (info->mode & 0200) == 0) {
    // A read-only file on Windows: make it writable, then try again.
    PW_TRY(files.Chmod(path, info->mode | 0200));
    removed = files.Remove(path);
  }
  // This is the second attempt's result, or the first attempt's failure when the file already had
  // the write bit.
  return removed;
}

TempDir::TempDir() {
  auto dir = MakeTempDir();
  if (!dir) throw std::runtime_error(dir.error().Message());
  path_ = std::move(*dir);
}

// A destructor cannot report an error, so a folder that fails to go away is silently left behind.
TempDir::~TempDir() { RemoveAll(path_).IgnoreError(); }

std::string TempDir::Join(std::string_view rel) const {
  const platform::path::Rules rules = platform::path::Host();
  // On Windows a rel of "a/b" becomes "a\b" here, so the result holds only backslashes.
  return path_ + rules.Separator() + rules.FromSlash(rel);
}

platform::Status TryWriteFile(const std::string& path, std::string_view data, unsigned mode) {
  fs::FileSystem& files = fs::Default();
  std::string parent = platform::path::Host().Dir(path);
  // Missing parent folders are created first, so a deep path in a fresh TempDir can be written in
  // one call.
  PW_TRY(files.MkdirAll(parent, 0777));
  {
    // Writable while it is written; the mode comes after.
    auto f = PW_TRY(files.OpenFile(path, fs::kWriteOnly | fs::kCreate | fs::kTruncate, 0644));
    // Close runs even after a failed Write so the handle is not leaked. The write error takes
    // precedence over the close error.
    platform::Status wrote = f->Write(data);
    platform::Status closed = f->Close();
    PW_TRY(wrote);
    PW_TRY(closed);
  }
  // Applied last so that a mode without the write bit, such as 0444, cannot stop the write itself.
  return files.Chmod(path, mode);
}

void WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  if (auto st = TryWriteFile(path, data, mode); !st) throw std::runtime_error(st.error().Message());
}

void WriteScript(const std::string& path, std::string_view body) {
  // For example, body "echo hi\n" is written as "#!/bin/sh\necho hi\n" with mode 0755.
  WriteFile(path, fmt::format("#!/bin/sh\n{}", body), 0755);
}

std::string ReadFile(const std::string& path) {
  auto f = fs::Default().Open(path);
  // Both an open failure and a read failure give an empty text, so a missing file and an empty one
  // look alike to callers.
  if (!f) return {};
  auto data = platform::io::ReadAll(**f);
  (*f)->Close().IgnoreError();
  return data.value_or(std::string());
}

void MakeDirs(const std::string& path) {
  if (auto st = fs::Default().MkdirAll(path, 0755); !st) throw std::runtime_error(st.error().Message());
}

platform::Result<std::string> RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult r = Run(argv, options);
  // For the failure message, a program killed by signal 9 gives "signal 9", while one that exited
  // with 2 gives "exit status 2". argv must not be empty, since argv[0] names the program.
  if (r.exit_code == 0) return std::move(r.out);
  std::string how = r.signal != 0 ? fmt::format("signal {}", r.signal) : fmt::format("exit status {}", r.exit_code);
  return platform::Unexpected(platform::Errorf("{} failed ({}): {}", argv[0], how, r.err));
}

ScopedEnv::ScopedEnv(const std::string& name, const char* value) {
  if (value) {
    Set(name, value);
  } else {
    Unset(name);
  }
}

ScopedEnv& ScopedEnv::ClearProxies() {
  // Each name goes through Unset and so is saved first. A variable absent before is unset again on
  // destruction.
  for (const char* n :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"}) {
    Unset(n);
  }
  return *this;
}

// Each ' inside the text becomes '\'', which closes the quote, adds an escaped quote and reopens
// it. For example, it's becomes 'it'\''s', and an empty text becomes ''.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::optional<uint32_t> FileMode(const std::string& path) {
  auto info = fs::Default().Stat(path);
  if (!info) return std::nullopt;
  // Stat follows links, unlike Exists. The mask keeps only the nine permission bits, so 04755
  // gives 0755.
  return info->mode & 0777;
}

// Uses Lstat, so a link whose target is missing still counts as existing.
bool Exists(const std::string& path) { return fs::Default().Lstat(path).has_value(); }

}  // namespace testsupport
