// Running helper programs: a program found on the executable search path,
// given arguments and a standard input text, with its standard output
// collected and its standard error passed through to ours.
//
// The Runner interface is the seam for tests and for other hosts; the host
// runner looks programs up through the search path only. A program is never
// run from the current directory, also not through an empty or relative
// search-path entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::process {

// No search-path entry holds an executable file of that name.
inline constexpr SentinelError ErrNotFound{"executable file not found in $PATH"};

// The program ran and ended with a non-zero exit status or by a signal.
// Message: "exit status N" or "signal: N".
class ExitError final : public ErrorImpl {
 public:
  ExitError(int exit_code, int signal, std::string output)
      : exit_code_(exit_code), signal_(signal), output_(std::move(output)) {}
  std::string Message() const override;
  // The exit status, or -1 when a signal ended the program.
  int ExitCode() const { return exit_code_; }
  // The signal that ended the program, or 0.
  int Signal() const { return signal_; }
  // Everything the program wrote to its standard output.
  const std::string& Output() const { return output_; }

 private:
  int exit_code_;
  int signal_;
  std::string output_;
};

struct Command {
  // A bare program name (no directory part), looked up on the search path.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // Written to the program's standard input, which is then closed. A program
  // that stops reading early is not an error.
  std::string input;
};

// Runs programs to their end. Implementations are safe for concurrent use.
class Runner {
 public:
  virtual ~Runner() = default;
  // Runs cmd in our environment and waits for it. Gives everything it wrote
  // to standard output when it ends with exit status 0. Errors: ErrNotFound
  // (wrapped, naming the program) when the search path does not have it, the
  // system's error when it cannot be started, and an ExitError, which carries
  // the collected output, when it fails.
  virtual Result<std::string> Output(const Command& cmd) = 0;
};

// The host's runner; the search path is the PATH of the environment at the
// time of each call.
Runner& DefaultRunner();

// Finds `name` in a search path (the text of PATH: directories separated by
// ':'). Only absolute directories are searched; the first regular file with
// an execute bit wins. Gives its path, or ErrNotFound wrapped with the name.
// A name holding a '/' is refused, since it would bypass the search.
// On Windows the host's rules apply instead: directories separated by ';',
// the extensions of the PATHEXT variable tried in each, any existing file
// accepted, and names holding '\', '/' or ':' refused (see
// internal/windows_rules.h).
Result<std::string> LookPath(std::string_view name, std::string_view search_path);

// The command line that CreateProcess is given to run `program` with `args`
// on Windows: the program path and each argument quoted so that the C
// runtime's parsing gives them back unchanged. Built on every host, for
// callers that start Windows programs themselves (test support).
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace platform::process
