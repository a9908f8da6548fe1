#include "platform/fs/internal/windows_rules.h"


namespace platform::fs::internal {
namespace {

// Little-endian reads at any offset; the buffer need not be aligned.
uint16_t U16(std::string_view b, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[off]) | static_cast<uint8_t>(b[off + 1]) << 8);
}
uint32_t U32(std::string_view b, size_t off) { return U16(b, off) | static_cast<uint32_t>(U16(b, off + 2)) << 16; }

std::u16string Utf16At(std::string_view b, size_t off, size_t bytes) {
  std::u16string s(bytes / 2, u'\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(U16(b, off + 2 * i));
  return s;
}

}  // namespace

std::expected<std::u16string, std::string> ReparseTarget(std::string_view buf) {
  // REPARSE_DATA_BUFFER: tag (4), data length (2), reserved (2), then for
  // both kinds substitute offset, substitute length, print offset, print
  // length (2 each); symbolic links add flags (4). Offsets and lengths are
  // in bytes from the start of the path buffer that follows.
  if (buf.size() < 16) return std::unexpected("short reparse data");
  uint32_t tag = U32(buf, 0);
  size_t path_start;
  if (tag == kWinTagSymlink) {
    path_start = 20;
  } else if (tag == kWinTagMountPoint) {
    path_start = 16;
  } else {
    return std::unexpected("not a symbolic link");
  }
  size_t end = 8 + size_t{U16(buf, 4)};
  if (end > buf.size() || path_start > end) return std::unexpected("short reparse data");
  auto name = [&](size_t field) -> std::expected<std::u16string, std::string> {
    size_t off = path_start + U16(buf, field), len = U16(buf, field + 2);
    if (off + len > end || len % 2 != 0) return std::unexpected("malformed reparse data");
    return Utf16At(buf, off, len);
  };
  auto print = name(12);
  if (!print) return print;
  if (!print->empty()) return print;
  auto sub = name(8);
  if (!sub) return sub;
  if (sub->starts_with(u"\\??\\UNC\\")) return u"\\\\" + sub->substr(8);
  if (sub->starts_with(u"\\??\\")) return sub->substr(4);
  return sub;
}

}  // namespace platform::fs::internal
