// Stand-in programs for tests of code that runs programs. One small
// executable, built with the tests, is copied under the name a test needs;
// what the copy does is written beside it (the copy's path without ".exe",
// plus ".fake.json"), and the copy reads it from there when it starts. The
// same program serves on both hosts; on Windows the copy is an ".exe", found
// through PATHEXT like any program there.
//
// Three kinds: a scripted program (FakeProgram below), the fake credential
// helper of testsupport/credhelper, and a process holding a file lock (the
// "lock-holder" description of fakeprogram_main.cc).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport::fakeprogram {

// What a scripted program does, in this order.
struct FakeProgram {
  std::string out;          // writes this to standard output
  bool echo_args = false;   // then each argument followed by '|'
  bool echo_input = false;  // then standard input, to its end, as it arrives
  std::string err;          // writes this to standard error
  std::string touch;        // creates this file (when not empty)
  // Runs this program (a path) with these arguments, its standard streams
  // ours, and exits with its status (when not empty).
  std::vector<std::string> run;
  int exit_code = 0;        // and exits with this status
};

// Writes the program at path, ".exe" appended on Windows, behaving as
// `program` says; gives the path written. Throws std::runtime_error on
// failure.
std::string Write(const std::string& path, const FakeProgram& program);

// Writes the program at path (".exe" appended on Windows) with a
// description for its other kinds ({"kind": ..., ...}); gives the path
// written. Throws std::runtime_error on failure.
std::string WriteWithDescription(const std::string& path, const nlohmann::json& description);

}  // namespace testsupport::fakeprogram
