#include "platform/process/process.h"

namespace platform::process {

std::string ExitError::Message() const {
  if (signal_ != 0) return fmt::format("signal: {}", signal_);
  return fmt::format("exit status {}", exit_code_);
}

}  // namespace platform::process
