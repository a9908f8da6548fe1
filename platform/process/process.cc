/*
 * Gives ExitError its message, with a signal taking precedence over the exit status, and offers
 * the Windows command-line builder on every host.
 */
#include "platform/process/process.h"

#include "platform/process/internal/windows_rules.h"

namespace platform::process {

std::string ExitError::Message() const {
  if (signal_ != 0) return fmt::format("signal: {}", signal_);
  return fmt::format("exit status {}", exit_code_);
}

std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  return internal::CommandLineWindows(program, args);
}

}  // namespace platform::process
