// A fake credential helper for tests of code that runs credential helper
// programs. It keeps its secrets in a state directory, records every call
// (action, standard input, start and end times) and can be told to fail or
// to sleep. It is the stand-in program of testsupport/fakeprogram, so it
// runs on both hosts. Temporary folders and the environment: see
// testsupport/common/common.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport::credhelper {

// One run of the fake helper.
struct Call {
  std::string action;
  std::string input;
  double start = 0;  // seconds since the epoch
  double end = 0;
};

// How the helper is installed in bin_dir.
enum class Form {
  // A program "docker-credential-<suffix>" (".exe" on Windows).
  kProgram,
  // Windows only: a batch file "docker-credential-<suffix>.cmd" that runs
  // the program (kept in the state directory), as helpers installed by
  // scripts are.
  kBatch,
};

// A helper "docker-credential-<suffix>" in bin_dir speaking the credential
// helper protocol: store/get/erase/list over a JSON file in state_dir. A get
// for an unknown server prints "credentials not found in native keychain"
// and exits with status 1. Throws std::runtime_error when it cannot be
// written.
class FakeHelper {
 public:
  FakeHelper(const std::string& bin_dir, std::string_view suffix, const std::string& state_dir,
             Form form = Form::kProgram);

  // The installed file: the program, or the batch file.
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
