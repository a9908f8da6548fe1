// Test fixtures for code that runs credential helper programs: temporary
// directories, executable scripts, and a fake credential helper that keeps
// its secrets in a state directory, records every call (action, standard
// input, start and end times) and can be told to fail or to sleep.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport::credhelper {

// A fresh directory under TMPDIR (or /tmp), removed with its contents when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() joined with rel.
  std::string Join(std::string_view rel) const;

 private:
  std::string path_;
};

// Writes content to path (creating parent directories) with the given mode.
void WriteFile(const std::string& path, std::string_view content, unsigned mode = 0644);
// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes an executable /bin/sh script (the "#!/bin/sh" line is added).
void WriteScript(const std::string& path, std::string_view body);

// Sets an environment variable (unsets it for nullptr) for the object's
// lifetime, then restores the old value. Not for use while other threads run.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_old_;
};

// Changes the working directory for the object's lifetime.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string old_;
};

// One run of the fake helper.
struct Call {
  std::string action;
  std::string input;
  double start = 0;  // seconds since the epoch
  double end = 0;
};

// A program "docker-credential-<suffix>" in bin_dir speaking the credential
// helper protocol: store/get/erase/list over a JSON file in state_dir. A get
// for an unknown server prints "credentials not found in native keychain"
// and exits with status 1.
class FakeHelper {
 public:
  FakeHelper(const std::string& bin_dir, std::string_view suffix, const std::string& state_dir);

  const std::string& program_path() const { return program_; }
  // Puts a secret into the helper's store as if "store" had been run.
  void Seed(std::string_view server, std::string_view username, std::string_view secret);
  // Makes every run of `action` print output and exit with status.
  void FailWith(std::string_view action, std::string_view output, int status);
  // Makes every "get" sleep this long before answering.
  void SleepOnGet(double seconds);
  // The runs so far, in the order they started.
  std::vector<Call> Calls() const;
  // The stored secrets as the JSON text of the helper's store file.
  std::string StoreJSON() const;

 private:
  std::string program_;
  std::string state_;
};

}  // namespace testsupport::credhelper
