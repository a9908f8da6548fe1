/*
 * Checks the host-independent Windows rules with table-driven cases: attributes to mode, FILETIME
 * to Unix time (also before 1970), parsing of good and malformed reparse buffers, and how Windows
 * error codes map onto errno and error kinds. ReparseBuffer builds the buffers the parser reads,
 * so its layout has to agree with the offsets ReparseTarget uses. SCOPED_TRACE names the case
 * behind each failure.
 */
#include "platform/fs/internal/windows_rules.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"

namespace platform::fs::internal {
namespace {

TEST(WindowsRulesTest, ModeFromAttributes) {
  struct Case {
    uint32_t attrs;
    uint32_t mode;
  } cases[] = {
      {0x80, 0666},                                   // FILE_ATTRIBUTE_NORMAL
      {0x20, 0666},                                   // archive
      {kWinAttrReadOnly, 0444},
      {kWinAttrDirectory, 0777},
      {kWinAttrDirectory | kWinAttrReadOnly, 0777},  // a shell marker on folders
      {kWinAttrDirectory | kWinAttrReparsePoint, 0777},
  };
  // The directory bit is checked first, so a read-only directory still gives 0777.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attrs);
    EXPECT_EQ(ModeFromAttributes(c.attrs), c.mode);
  }
}

TEST(WindowsRulesTest, UnixTimeFromFiletime) {
  struct Case {
    uint64_t ft;
    int64_t sec;
    int32_t nsec;
  } cases[] = {
      {116444736000000000ULL, 0, 0},
      {116444736000000001ULL, 0, 100},
      {116444736000000000ULL + 1700000000ULL * 10000000ULL + 5, 1700000000, 500},
      {116444735999999999ULL, -1, 999999900},  // before 1970
      {0, -11644473600, 0},                    // 1601-01-01
  };
  // E.g. one interval before the epoch gives t = -1, so sec 0 and rem -1; the negative remainder
  // is moved up to 9999999 with sec -1, giving nsec 999999900.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ft);
    UnixTime t = UnixTimeFromFiletime(c.ft);
    EXPECT_EQ(t.sec, c.sec);
    EXPECT_EQ(t.nsec, c.nsec);
  }
}

// A REPARSE_DATA_BUFFER, little-endian, as FSCTL_GET_REPARSE_POINT gives it.
std::string ReparseBuffer(uint32_t tag, std::u16string_view substitute, std::u16string_view print,
                          uint32_t flags = 0) {
  std::string b;
  auto u16 = [&](uint16_t v) {
    b.push_back(static_cast<char>(v & 0xff));
    b.push_back(static_cast<char>(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    u16(static_cast<uint16_t>(v & 0xffff));
    u16(static_cast<uint16_t>(v >> 16));
  };
  const bool symlink = tag == kWinTagSymlink;
  const size_t names = 2 * (substitute.size() + print.size());
  u32(tag);
  // The data length counts from byte 8: a symlink with 24 bytes of names gives 8 + 4 + 24 = 36, so
  // the parser's end is 44.
  u16(static_cast<uint16_t>(8 + (symlink ? 4 : 0) + names));
  u16(0);
  // The print name first, then the substitute name, as Windows lays them out.
  u16(static_cast<uint16_t>(2 * print.size()));
  u16(static_cast<uint16_t>(2 * substitute.size()));
  // The print name's offset is 0, and the substitute name starts right after it at 2 *
  // print.size().
  u16(0);
  u16(static_cast<uint16_t>(2 * print.size()));
  // Only symlinks carry the 4 flag bytes, which is why their names start at 20 and a junction's at
  // 16.
  if (symlink) u32(flags);
  for (char16_t c : print) u16(c);
  for (char16_t c : substitute) u16(c);
  return b;
}

TEST(WindowsRulesTest, ReparseTargetPrefersThePrintName) {
  struct Case {
    const char* what;
    std::string buf;
    std::u16string want;
  } cases[] = {
      {"absolute symlink", ReparseBuffer(kWinTagSymlink, u"\\??\\C:\\data\\x", u"C:\\data\\x"), u"C:\\data\\x"},
      {"relative symlink", ReparseBuffer(kWinTagSymlink, u"..\\x", u"..\\x", 1), u"..\\x"},
      {"junction without print name", ReparseBuffer(kWinTagMountPoint, u"\\??\\D:\\games", u""), u"D:\\games"},
      {"UNC substitute", ReparseBuffer(kWinTagSymlink, u"\\??\\UNC\\host\\share\\f", u""),
       u"\\\\host\\share\\f"},
      {"volume GUID kept", ReparseBuffer(kWinTagMountPoint, u"\\??\\Volume{1234}\\", u""), u"Volume{1234}\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ReparseTarget(c.buf);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(*got == c.want);
  }
}

TEST(WindowsRulesTest, ReparseTargetRejectsOtherTagsAndBadBuffers) {
  // Print name 8 bytes and substitute name 16, so the buffer is 20 + 24 = 44 bytes.
  std::string good = ReparseBuffer(kWinTagSymlink, u"\\??\\C:\\x", u"C:\\x");
  std::string name_past_end = good;
  // Byte 14 is the low byte of the print length: 64 bytes from offset 20 reach 84, past the end of
  // 44.
  name_past_end[14] = 0x40;  // print name length beyond the data
  struct Case {
    const char* what;
    std::string buf;
    std::string err;
  } cases[] = {
      {"dedup tag", ReparseBuffer(0x80000013, u"x", u"x"), "not a symbolic link"},
      {"short", good.substr(0, 12), "short reparse data"},
      {"data length past the buffer", good.substr(0, good.size() - 2), "short reparse data"},
      {"name past the data", name_past_end, "malformed reparse data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cut to 12 bytes the buffer is under the 16-byte minimum; cut to 42 its data length still
    // claims an end of 44.
    auto got = ReparseTarget(c.buf);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.err);
  }
}

TEST(WindowsRulesTest, WindowsErrorsKeepTheirKind) {
  struct Case {
    uint32_t code;
    int err;
    bool not_exist, exist, permission;
  } cases[] = {
      {2, ENOENT, true, false, false},      // ERROR_FILE_NOT_FOUND
      {3, ENOENT, true, false, false},      // ERROR_PATH_NOT_FOUND
      {5, EACCES, false, false, true},      // ERROR_ACCESS_DENIED
      {80, EEXIST, false, true, false},     // ERROR_FILE_EXISTS
      {183, EEXIST, false, true, false},    // ERROR_ALREADY_EXISTS
      {145, ENOTEMPTY, false, true, false}, // ERROR_DIR_NOT_EMPTY
      {32, EBUSY, false, false, false},     // ERROR_SHARING_VIOLATION
      {9999, 0, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The test expects every code, known or not, to become a SyscallError that keeps the code;
    // 9999 gives errno 0 and none of the three kinds.
    Error err = WindowsPathError("open", "C:\\x", c.code);
    const SyscallError* sys = As<SyscallError>(err);
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(sys->WindowsCode(), c.code);
    EXPECT_EQ(sys->Errno(), c.err);
    EXPECT_EQ(IsNotExist(err), c.not_exist);
    EXPECT_EQ(IsExist(err), c.exist);
    EXPECT_EQ(Is(err, ErrPermission), c.permission);
    // The message starts with the operation and the path, followed by ": ".
    EXPECT_TRUE(err.Message().starts_with("open C:\\x: ")) << err.Message();
  }
}

}  // namespace
}  // namespace platform::fs::internal
