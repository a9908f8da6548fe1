// Whether standard error is a terminal; one definition per host
// (terminal_posix.cc, terminal_windows.cc).
#pragma once

namespace platform::log::internal {

// True when standard error is a terminal (isatty) or, on Windows, a console
// (GetConsoleMode succeeds on its handle). Redirected to a file or a pipe, as
// in CI logs, it is not.
bool StderrIsTerminal();

}  // namespace platform::log::internal
