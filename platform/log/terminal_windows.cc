#include <windows.h>

#include "platform/log/internal/terminal.h"

namespace platform::log::internal {

// A console handle has a console mode; a file or a pipe has none.
bool StderrIsTerminal() {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  return ::GetConsoleMode(h, &mode) != 0;
}

}  // namespace platform::log::internal
