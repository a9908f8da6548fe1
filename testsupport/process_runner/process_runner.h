// Runs a program for a test: standard input from /dev/null, standard output
// and standard error captured separately, optional working directory and
// extra environment. POSIX only.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
  int exit_code = -1;  // the exit status, or -1 when a signal ended it
  int signal = 0;      // the ending signal, or 0
  std::string out;     // everything written to standard output
  std::string err;     // everything written to standard error
};

struct RunOptions {
  std::string cwd;               // working directory; empty: ours
  std::vector<std::string> env;  // "NAME=value" entries added to our environment
  std::string input;             // written to standard input (else /dev/null)
};

// Runs argv[0] (a path) with argv and waits for it. Aborts the test program
// when the process cannot be started.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace testsupport
