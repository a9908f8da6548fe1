// The host-independent part of the Windows file system: how attributes,
// times and reparse data become FileInfo values. Kept free of <windows.h>
// (the values below are the Win32 ones) so that it is built and tested on
// every host.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform::fs::internal {

inline constexpr uint32_t kWinAttrReadOnly = 0x1;        // FILE_ATTRIBUTE_READONLY
inline constexpr uint32_t kWinAttrDirectory = 0x10;      // FILE_ATTRIBUTE_DIRECTORY
inline constexpr uint32_t kWinAttrReparsePoint = 0x400;  // FILE_ATTRIBUTE_REPARSE_POINT
inline constexpr uint32_t kWinTagMountPoint = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT (junctions)
inline constexpr uint32_t kWinTagSymlink = 0xA000000C;     // IO_REPARSE_TAG_SYMLINK

// Windows has no permission bits; files read as 0666, or 0444 when
// read-only, and directories as 0777. (On a directory the read-only
// attribute protects nothing: the shell uses it to mark customised folders.)
constexpr uint32_t ModeFromAttributes(uint32_t attrs) {
  if ((attrs & kWinAttrDirectory) != 0) return 0777;
  return (attrs & kWinAttrReadOnly) != 0 ? 0444 : 0666;
}

// Whether a reparse point of this tag is reported as a symbolic link (and
// not followed by Lstat). Other reparse points (deduplicated files, cloud
// placeholders) hold the file's data and are reported as what they hold.
constexpr bool IsLinkTag(uint32_t tag) { return tag == kWinTagSymlink || tag == kWinTagMountPoint; }

struct UnixTime {
  int64_t sec;
  int32_t nsec;  // 0..999999999
};

// A FILETIME (100-nanosecond intervals since 1601-01-01 UTC) as Unix time.
constexpr UnixTime UnixTimeFromFiletime(uint64_t ft) {
  constexpr int64_t kEpochDiff = 116444736000000000;  // 1601-01-01 to 1970-01-01 in 100 ns
  int64_t t = static_cast<int64_t>(ft) - kEpochDiff;
  int64_t sec = t / 10000000;
  int64_t rem = t % 10000000;
  if (rem < 0) {
    rem += 10000000;
    --sec;
  }
  return {sec, static_cast<int32_t>(rem * 100)};
}

// The target of a symbolic link or junction, from the reparse data buffer
// that FSCTL_GET_REPARSE_POINT returns: its print name, or when that is
// empty its substitute name with the NT prefix ("\??\", "\??\UNC\")
// turned into a Win32 path. Fails with a short reason for any other tag or
// a malformed buffer.
std::expected<std::u16string, std::string> ReparseTarget(std::string_view buf);

}  // namespace platform::fs::internal
