// Small helpers for calling the Win32 API: UTF-8 <-> UTF-16 conversion,
// system error texts and an owned HANDLE. Windows hosts only.
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::win32 {

// The UTF-16 form of a UTF-8 text, for the wide-character API. Fails with a
// Windows error code: ERROR_NO_UNICODE_TRANSLATION for invalid UTF-8, and
// ERROR_INVALID_NAME for a NUL byte, which would silently cut the text short.
std::expected<std::wstring, uint32_t> Widen(std::string_view utf8);

// The UTF-8 form of a UTF-16 text; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view utf16);

// The arguments of this process after the program name, in UTF-8, from the
// wide command line (the C runtime's argv is in the ANSI code page, which
// cannot hold every file name).
std::vector<std::string> CommandLineArguments();

// The system's text for a Windows error code, without the final full stop
// and line break ("The system cannot find the file specified"), or
// "Windows error N" when the system has none.
std::string ErrorText(uint32_t code);

// Owns one kernel handle. INVALID_HANDLE_VALUE and nullptr both mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Close();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }

  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  // Closes the handle; gives false (with GetLastError set) when CloseHandle
  // failed. Closing no handle succeeds.
  bool Close() {
    HANDLE h = std::exchange(h_, nullptr);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;
    return CloseHandle(h) != 0;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace platform::win32

#endif  // _WIN32
