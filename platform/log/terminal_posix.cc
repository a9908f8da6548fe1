/*
 * Reports whether standard error's descriptor is a terminal, using isatty.
 */
#include <unistd.h>

#include "platform/log/internal/terminal.h"

namespace platform::log::internal {

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace platform::log::internal
