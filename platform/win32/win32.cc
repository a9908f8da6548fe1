/*
 * Converts between UTF-8 and UTF-16 with a two-pass Win32 pattern: the first call asks for the
 * output length, and the second converts into a buffer of that length. CommandLineArguments and
 * ErrorText both produce their UTF-8 text through Narrow.
 */
#ifdef _WIN32

#include "platform/win32/win32.h"

#include <shellapi.h>

#include <fmt/format.h>

namespace platform::win32 {

std::expected<std::wstring, uint32_t> Widen(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) return std::unexpected(ERROR_INVALID_NAME);
  // Empty input is returned directly, because the conversion call fails when given a length of 0.
  if (utf8.empty()) return std::wstring();
  // The Win32 conversion calls take the length as an int.
  if (utf8.size() > static_cast<size_t>(INT32_MAX)) return std::unexpected(ERROR_FILENAME_EXCED_RANGE);
  const int in_len = static_cast<int>(utf8.size());
  // MB_ERR_INVALID_CHARS makes invalid UTF-8 fail here instead of being replaced.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in_len, nullptr, 0);
  if (n <= 0) return std::unexpected(static_cast<uint32_t>(GetLastError()));
  std::wstring out(static_cast<size_t>(n), L'\0');
  n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in_len, out.data(), n);
  if (n <= 0) return std::unexpected(static_cast<uint32_t>(GetLastError()));
  // Shrinks the buffer to the count the second call actually wrote.
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  // Empty input, input too long for an int, and any conversion failure all give an empty string.
  if (utf16.empty() || utf16.size() > static_cast<size_t>(INT32_MAX)) return std::string();
  const int in_len = static_cast<int>(utf16.size());
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in_len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in_len, out.data(), n, nullptr, nullptr);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::vector<std::string> CommandLineArguments() {
  std::vector<std::string> args;
  int argc = 0;
  // argv[0] is the program name and is skipped. The array comes from CommandLineToArgvW and is
  // released with LocalFree.
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return args;
  for (int i = 1; i < argc; ++i) args.push_back(Narrow(argv[i]));
  LocalFree(argv);
  return args;
}

std::string ErrorText(uint32_t code) {
  wchar_t buf[512];
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // English first, so that messages read the same on every machine; the
  // user's language when the English texts are not installed.
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf,
                           static_cast<DWORD>(std::size(buf)), nullptr);
  // Language 0 lets the system pick its own order of languages.
  if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, buf, static_cast<DWORD>(std::size(buf)), nullptr);
  std::wstring_view text(buf, n);
  // Strips the trailing line break, blanks and full stop, so "...specified.\r\n" becomes
  // "...specified".
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.remove_suffix(1);
  }
  // If both lookups fail, n is 0, the text is empty and the numeric form is used.
  if (text.empty()) return fmt::format("Windows error {}", code);
  return Narrow(text);
}

}  // namespace platform::win32

#endif  // _WIN32
