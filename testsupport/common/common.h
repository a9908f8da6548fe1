// Helpers shared by tests and test fixtures: a temporary folder, whole-file
// reads and writes, scoped environment variables and working directory,
// running a program with its output captured, and a free loopback port.
// For tests only; they work on POSIX and Windows hosts (a Windows build runs
// its tests under wine), except where a comment says otherwise.
//
// Paths are UTF-8 texts.
//
// The throwing forms (TempDir, WriteFile, ...) are for test bodies, where an
// exception fails the test; fixtures that report errors as values use
// MakeTempDir and TryWriteFile.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace testsupport {

// Creates a fresh folder in the system's temporary folder ($TMPDIR or /tmp;
// GetTempPath on Windows) named prefix + random characters and returns its
// path. The caller removes it.
platform::Result<std::string> MakeTempDir(std::string_view prefix = "pw-test-");

// Removes path and, for a folder, everything below it; symbolic links are
// removed, never followed, and read-only files go too. A missing path is
// not an error.
platform::Status RemoveAll(const std::string& path);

// A fresh folder in the system's temporary folder, removed with all its
// contents on destruction. Throws std::runtime_error when it cannot be
// created.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() and rel joined by the host's separator; on Windows every '/' of
  // rel becomes a backslash too, so that the result reads as paths that Windows
  // rules clean.
  std::string Join(std::string_view rel) const;

 private:
  std::string path_;
};

// Writes data to path, creating missing parent folders, and sets the file's
// mode (on Windows only the owner's write bit counts: without it the file
// is read-only).
platform::Status TryWriteFile(const std::string& path, std::string_view data, unsigned mode = 0644);
// As TryWriteFile; throws std::runtime_error on failure.
void WriteFile(const std::string& path, std::string_view data, unsigned mode = 0644);
// Writes an executable /bin/sh script (the "#!/bin/sh" line is added). Only
// POSIX hosts can run it.
void WriteScript(const std::string& path, std::string_view body);
// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Creates a folder and its missing parents; throws std::runtime_error on
// failure.
void MakeDirs(const std::string& path);
// Creates a symbolic link at link that holds target. Windows allows this
// only with a privilege, and under wine it always fails: callers skip what
// needs one when it fails there.
platform::Status TrySymlink(const std::string& target, const std::string& link);

// A path that the build wrote into a test (a program or a source file) in
// the form this host opens: a Windows program running under wine gets the
// DOS name of a Unix path ("/work/x" is "Z:\work\x"); otherwise the path is
// given back unchanged.
std::string BuildPath(std::string_view path);

// Sets and unsets environment variables for the object's lifetime, then
// restores the earlier values (in reverse order). Values are UTF-8; on
// Windows both the system's environment and the C runtime's copy change, so
// that platform::Getenv, getenv and child processes all see them. Not safe
// while other threads read the environment: set up before starting them.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets name to value, or unsets it for nullptr.
  ScopedEnv(const std::string& name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& Set(const std::string& name, const std::string& value);
  ScopedEnv& Unset(const std::string& name);
  // Unsets every proxy variable (both spellings) so that a test starts from
  // a direct connection whatever the machine's settings.
  ScopedEnv& ClearProxies();

 private:
  void Save(const std::string& name);

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Changes the working directory for the object's lifetime. Throws
// std::runtime_error when dir cannot be entered. Not safe while other
// threads use relative paths.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string old_;
};

struct RunResult {
  int exit_code = -1;  // the exit status, or -1 when a signal ended it
  int signal = 0;      // the ending signal, or 0 (always 0 on Windows)
  std::string out;     // everything written to standard output
  std::string err;     // everything written to standard error
};

struct RunOptions {
  std::string cwd;               // working directory; empty: ours
  std::vector<std::string> env;  // "NAME=value" entries added to our environment
  std::string input;             // written to standard input (else an empty one)
  // Starts the program with no standard input at all (a closed descriptor
  // on POSIX, no handle on Windows); input is then ignored.
  bool close_stdin = false;
  // Standard error is a pseudo-terminal instead of a pipe (still captured
  // into `err`; line feeds are not turned into "\r\n"). POSIX only.
  bool err_terminal = false;
};

// Runs argv[0] (a path; no PATH search, no shell) with argv and waits for
// it, capturing standard output and standard error separately. A program
// that cannot be executed exits with status 127. Aborts the test program
// when no process can be started at all. The pipes are not inherited by
// programs started meanwhile by other threads. On Windows argv[0] must be
// a program (".exe"): batch files need cmd.exe.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A program started by Start, running while the test does other things;
// its standard output and error go to files until it ends. The destructor
// kills it (SIGKILL) when it still runs, and reaps it. POSIX hosts only.
class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  // Sends sig to the program.
  void Signal(int sig) const;
  // Waits up to `timeout` for the program to end and gives how it ended
  // with what it wrote; nullopt when it still runs then.
  std::optional<RunResult> Wait(std::chrono::milliseconds timeout);

 private:
  friend std::unique_ptr<Child> Start(const std::vector<std::string>& argv, const RunOptions& options);
  Child() = default;

  int pid_ = -1;
  bool reaped_ = false;
  std::string dir_;  // holds the output files
};

// Starts argv as Run does (standard input /dev/null; options.input is not
// used) and returns without waiting. Aborts the test program when no process
// can be started.
std::unique_ptr<Child> Start(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs argv as Run does and gives its standard output, or an error naming
// argv[0], how it ended and its standard error when it did not exit with 0.
platform::Result<std::string> RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs command through the host's shell as Run does: `/bin/sh -c command`,
// or `cmd.exe /d /s /c "command"` on Windows.
RunResult RunShell(const std::string& command, const RunOptions& options = {});

// A TCP port on 127.0.0.1 that was free when asked. Another process may take
// it before the caller binds it: callers that start a server on it retry.
platform::Result<int> FreeLoopbackPort();

// Quotes a text as one word for the POSIX shell.
std::string ShellQuote(std::string_view s);

// The permission bits (0777) of the file path names, or nullopt when it
// cannot be examined. On Windows these are the platform layer's
// approximation (0666, or 0444 for a read-only file; 0777 for a folder).
std::optional<uint32_t> FileMode(const std::string& path);
// Whether path names anything (links are not followed).
bool Exists(const std::string& path);

}  // namespace testsupport
