// Test helpers around independent tar readers: Python's tarfile module (the
// tarcheck.py script beside this file) and the shell tools (GNU tar, gzip),
// plus a scratch folder. For tests only.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace testsupport::tarcheck {

struct CommandResult {
  int status = -1;   // exit status, or -1 when the command did not run
  std::string out;   // standard output
};

// Runs `sh -c command` with standard input from /dev/null.
CommandResult RunCommand(const std::string& command);

// Quotes a text for the shell.
std::string ShellQuote(std::string_view s);

// Lists a tar or tar.gz file with Python's tarfile: an array of objects with
// name, type, linkname, mode, uid, gid, uname, gname, size, mtime, devmajor,
// devminor, pax_headers and own_pax (see tarcheck.py). Returns a JSON null
// when the script fails; *err then holds its output.
nlohmann::json List(const std::string& archive, std::string* err = nullptr);

// A fresh folder under $TMPDIR (or /tmp), removed with its contents on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Writes or reads a whole file (test data only).
void WriteFile(const std::string& path, std::string_view data);
std::string ReadFile(const std::string& path);

}  // namespace testsupport::tarcheck
