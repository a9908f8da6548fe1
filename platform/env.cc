/*
 * Reads one environment variable as UTF-8. On Windows it uses the wide API with a buffer that is
 * grown until the value fits; elsewhere it uses getenv.
 */
#include "platform/env.h"

#include <cstdlib>

#ifdef _WIN32
#include "platform/win32/win32.h"
#endif

namespace platform {

std::optional<std::string> Getenv(std::string_view name) {
#ifdef _WIN32
  auto wide = win32::Widen(name);
  if (!wide) return std::nullopt;
  std::wstring buf(256, L'\0');
  while (true) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wide->c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    // A return of 0 means either "not set" or "set to empty"; the last error, cleared just before
    // the call, tells the two apart.
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return win32::Narrow(buf);
    }
    buf.resize(n);  // n is the size needed, with the final NUL
  }
#else
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
#endif
}

}  // namespace platform
