// Header block layout and field codecs shared by the tar reader and writer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/tar/tar.h"

namespace platform::tar::internal {

// Byte offsets and widths of the header fields (POSIX ustar; GNU reuses the
// prefix area for other fields).
struct Field {
  size_t off;
  size_t len;
};
inline constexpr Field kName{0, 100};
inline constexpr Field kMode{100, 8};
inline constexpr Field kUid{108, 8};
inline constexpr Field kGid{116, 8};
inline constexpr Field kSize{124, 12};
inline constexpr Field kMtime{136, 12};
inline constexpr Field kChksum{148, 8};
inline constexpr Field kTypeflag{156, 1};
inline constexpr Field kLinkname{157, 100};
inline constexpr Field kMagic{257, 6};
inline constexpr Field kVersion{263, 2};
inline constexpr Field kUname{265, 32};
inline constexpr Field kGname{297, 32};
inline constexpr Field kDevmajor{329, 8};
inline constexpr Field kDevminor{337, 8};
inline constexpr Field kPrefix{345, 155};

using Block = std::span<char, kBlockSize>;
using ConstBlock = std::span<const char, kBlockSize>;

inline std::string_view FieldView(ConstBlock b, Field f) { return {b.data() + f.off, f.len}; }

// The largest value an octal field of width len holds (len-1 digits and NUL).
constexpr int64_t MaxOctal(size_t len) { return (int64_t{1} << (3 * (len - 1))) - 1; }

// Text up to the first NUL.
std::string ParseString(std::string_view field);
// An octal number (blanks and NULs around it allowed; empty is 0) or a
// base-256 number (high bit of the first byte set). nullopt when malformed
// or out of range.
std::optional<int64_t> ParseNumber(std::string_view field);

// REQUIRES: 0 <= v <= MaxOctal(f.len).
void FormatOctal(Block b, Field f, int64_t v);
// REQUIRES: s.size() <= f.len (shorter texts are NUL-padded).
void FormatString(Block b, Field f, std::string_view s);

// The unsigned and signed sums of the block with the checksum field taken as
// blanks.
std::pair<int64_t, int64_t> Checksums(ConstBlock b);
// Fills the checksum field of a complete block.
void SetChecksum(Block b);

bool IsZeroBlock(ConstBlock b);

// PAX "mtime" text: seconds, then up to nine fractional digits without
// trailing zeros.
std::string FormatPaxTime(Time t);
std::optional<Time> ParsePaxTime(std::string_view s);
// A non-negative decimal integer that fits in int64.
std::optional<int64_t> ParseDecimal(std::string_view s);

// One record "<len> <key>=<value>\n", len counting the whole record.
std::string FormatPaxRecord(std::string_view key, std::string_view value);
// Parses the data of an extended header into ordered records.
Result<PaxRecords> ParsePaxRecords(std::string_view data);

}  // namespace platform::tar::internal
