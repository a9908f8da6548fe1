/*
 * Turns Header values into 512-byte ustar blocks and streams entry data after them. WriteHeader
 * first pads out the previous entry through Finish, then checks the header and fills a ustar
 * block. It gathers a PAX record for each value the block cannot hold, with caller records after
 * those. Only when some record exists does an extended header ('x'), with its data and padding, go
 * in front of the main block. remaining_ and padding_ carry the current entry from WriteHeader to
 * Write and on to the next Finish, and Close adds two zero blocks.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "platform/tar/internal/block.h"
#include "platform/tar/tar.h"

namespace platform::tar {

using internal::Block;
using internal::FormatOctal;
using internal::FormatString;
using internal::MaxOctal;

namespace {

// Padding never exceeds 511 bytes and an end block is 512, so one block of zeros serves every zero
// write.
constexpr std::array<char, kBlockSize> kZeros{};

// Any byte of 0x80 or above, such as each byte of a UTF-8 é, makes a text need a PAX record.
bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool FitsString(std::string_view s, internal::Field f) { return s.size() <= f.len && IsAscii(s); }

// Splits a long name into the ustar prefix and name fields, or nullopt.
std::optional<std::pair<std::string_view, std::string_view>> SplitUstarPath(std::string_view s) {
  if (s.size() <= internal::kName.len || !IsAscii(s)) return std::nullopt;
  // A slash at i <= size-2 leaves a name of at least one byte, and the prefix may not pass its
  // field.
  size_t max_prefix = std::min(internal::kPrefix.len, s.size() - 2);
  // The shortest prefix that leaves a name of at most 100 bytes.
  size_t from = s.size() - internal::kName.len - 1;
  // With 60 a's, a slash and 89 b's (150 bytes), the search starts at 49 and stops at the slash at
  // 60. A 300-byte name starts at 199, past the limit, so nothing is found.
  for (size_t i = from; i <= max_prefix; ++i) {
    if (s[i] == '/' && i > 0) return std::pair{s.substr(0, i), s.substr(i + 1)};
  }
  return std::nullopt;
}

// '=' ends the key in a record, so a key may not hold one; NUL is refused in both parts.
bool ValidPaxRecord(std::string_view k, std::string_view v) {
  return !k.empty() && k.find('=') == std::string_view::npos && k.find('\0') == std::string_view::npos &&
         v.find('\0') == std::string_view::npos;
}

bool IsDerivedKey(std::string_view k) {
  return k == kPaxPath || k == kPaxLinkpath || k == kPaxSize || k == kPaxUid || k == kPaxGid ||
         k == kPaxUname || k == kPaxGname || k == kPaxMtime;
}

// Trailing slashes go first, so "a/b/" gives "PaxHeaders/b". Each non-ASCII byte becomes '_' and
// the result is cut to the name field, so "caf\xc3\xa9.txt" gives "PaxHeaders/caf__.txt".
std::string PaxHeaderName(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  std::string out = "PaxHeaders/" + std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '_';
  }
  if (out.size() > internal::kName.len) out.resize(internal::kName.len);
  return out;
}

void InitUstar(Block b, char typeflag) {
  std::memset(b.data(), 0, kBlockSize);
  b[internal::kTypeflag.off] = typeflag;
  std::memcpy(b.data() + internal::kMagic.off, "ustar\0", 6);
  std::memcpy(b.data() + internal::kVersion.off, "00", 2);
}

}  // namespace

// The first failure of w_ is kept, and every later call returns it without writing.
Status Writer::WriteRaw(std::string_view data) {
  if (err_) return Unexpected(err_);
  if (auto s = w_.Write(data); !s) {
    err_ = s.error();
    return s;
  }
  return Ok();
}

// An entry short of data is refused with its state unchanged, so the caller can still write the
// rest and call again.
Status Writer::Finish() {
  if (remaining_ > 0) {
    return Unexpected(WithCause(fmt::format("tar: entry data not fully written ({} bytes missing)", remaining_),
                                ErrMissedData));
  }
  if (padding_ > 0) PW_TRY(WriteRaw(std::string_view(kZeros.data(), static_cast<size_t>(padding_))));
  padding_ = 0;
  return Ok();
}

Status Writer::WriteHeader(const Header& h) {
  if (closed_) return Unexpected(ErrWriteAfterClose);
  // The previous entry is padded before h is checked, so the stream stays block-aligned even when
  // h is refused.
  PW_TRY(Finish());

  auto too_long = [](std::string_view what) {
    return Unexpected(WithCause(fmt::format("tar: header field too long: {}", what), ErrFieldTooLong));
  };
  if (h.size < 0) return Unexpected(WithCause("tar: invalid header: negative size", ErrHeader));
  for (std::string_view s : {std::string_view(h.name), std::string_view(h.linkname), std::string_view(h.uname),
                             std::string_view(h.gname)}) {
    if (s.find('\0') != std::string_view::npos) {
      return Unexpected(WithCause("tar: invalid header: text with a NUL byte", ErrHeader));
    }
  }
  // Mode and device numbers have no PAX key, so they must fit their octal fields; uid and gid may
  // be large but not negative.
  if (h.mode < 0 || h.mode > MaxOctal(internal::kMode.len)) return too_long("mode");
  if (h.devmajor < 0 || h.devmajor > MaxOctal(internal::kDevmajor.len)) return too_long("devmajor");
  if (h.devminor < 0 || h.devminor > MaxOctal(internal::kDevminor.len)) return too_long("devminor");
  if (h.uid < 0) return too_long("uid");
  if (h.gid < 0) return too_long("gid");
  if (h.mtime.nsec < 0 || h.mtime.nsec >= 1000000000) {
    return Unexpected(WithCause("tar: invalid header: bad modification time", ErrHeader));
  }

  // Header-only types are written with size 0 whatever h.size says, so Write refuses any data for
  // them.
  const int64_t size = IsHeaderOnlyType(h.typeflag) ? 0 : h.size;
  PaxRecords recs;
  std::array<char, kBlockSize> raw;
  Block b(raw);
  InitUstar(b, h.typeflag);

  if (FitsString(h.name, internal::kName)) {
    FormatString(b, internal::kName, h.name);
  } else if (auto split = SplitUstarPath(h.name)) {
    FormatString(b, internal::kPrefix, split->first);
    FormatString(b, internal::kName, split->second);
  } else {
    // When neither form fits, the full name goes in a path record and the field keeps its first
    // kName.len bytes.
    recs.emplace_back(kPaxPath, h.name);
    FormatString(b, internal::kName, std::string_view(h.name).substr(0, internal::kName.len));
  }
  if (FitsString(h.linkname, internal::kLinkname)) {
    FormatString(b, internal::kLinkname, h.linkname);
  } else {
    recs.emplace_back(kPaxLinkpath, h.linkname);
    FormatString(b, internal::kLinkname, std::string_view(h.linkname).substr(0, internal::kLinkname.len));
  }
  // 1<<36 exceeds 11 octal digits (8589934591), so it goes into a size record, with 0 in the
  // field.
  if (size <= MaxOctal(internal::kSize.len)) {
    FormatOctal(b, internal::kSize, size);
  } else {
    recs.emplace_back(kPaxSize, fmt::format("{}", size));
    FormatOctal(b, internal::kSize, 0);
  }
  struct IdField {
    int64_t v;
    internal::Field f;
    std::string_view key;
  };
  for (const IdField& id : {IdField{h.uid, internal::kUid, kPaxUid}, IdField{h.gid, internal::kGid, kPaxGid}}) {
    if (id.v <= MaxOctal(id.f.len)) {
      FormatOctal(b, id.f, id.v);
    } else {
      recs.emplace_back(id.key, fmt::format("{}", id.v));
      FormatOctal(b, id.f, 0);
    }
  }
  // A user or group name that does not fit leaves its field zero and is carried only by its
  // record.
  for (auto [s, f, key] : {std::tuple{std::string_view(h.uname), internal::kUname, kPaxUname},
                           std::tuple{std::string_view(h.gname), internal::kGname, kPaxGname}}) {
    if (FitsString(s, f)) {
      FormatString(b, f, s);
    } else {
      recs.emplace_back(key, std::string(s));
    }
  }
  // A negative or too large second count puts 0 in the field. Either that or a fraction such as
  // {1600000000, 250000000} adds an mtime record.
  bool mtime_fits = h.mtime.sec >= 0 && h.mtime.sec <= MaxOctal(internal::kMtime.len);
  FormatOctal(b, internal::kMtime, mtime_fits ? h.mtime.sec : 0);
  if (!mtime_fits || h.mtime.nsec != 0) recs.emplace_back(kPaxMtime, internal::FormatPaxTime(h.mtime));
  FormatOctal(b, internal::kMode, h.mode);
  FormatOctal(b, internal::kDevmajor, h.devmajor);
  FormatOctal(b, internal::kDevminor, h.devminor);

  // Where each caller record stands in recs, by key (viewing the caller's
  // keys): a repeated key takes the later value in place, in time linear in
  // the number of records.
  std::unordered_map<std::string_view, size_t> at;
  // Derived records come first, then caller records in first-seen order; a bad caller record fails
  // before any byte of this entry is written.
  for (const auto& [k, v] : h.pax_records) {
    if (!ValidPaxRecord(k, v)) {
      return Unexpected(WithCause(fmt::format("tar: invalid header: bad PAX record {:?}", k), ErrHeader));
    }
    if (IsDerivedKey(k)) continue;
    if (auto it = at.find(k); it != at.end()) {
      recs[it->second].second = v;
    } else {
      at.emplace(k, recs.size());
      recs.emplace_back(k, v);
    }
  }

  // With no records the entry is plain ustar, so headers that need nothing more always take the
  // same bytes.
  if (!recs.empty()) {
    std::string data;
    for (const auto& [k, v] : recs) data += internal::FormatPaxRecord(k, v);
    std::array<char, kBlockSize> xraw;
    Block x(xraw);
    InitUstar(x, kTypeXHeader);
    FormatString(x, internal::kName, PaxHeaderName(h.name));
    FormatOctal(x, internal::kMode, 0644);
    FormatOctal(x, internal::kUid, 0);
    FormatOctal(x, internal::kGid, 0);
    FormatOctal(x, internal::kMtime, 0);
    FormatOctal(x, internal::kDevmajor, 0);
    FormatOctal(x, internal::kDevminor, 0);
    if (static_cast<int64_t>(data.size()) > MaxOctal(internal::kSize.len)) return too_long("PAX records");
    FormatOctal(x, internal::kSize, static_cast<int64_t>(data.size()));
    internal::SetChecksum(x);
    PW_TRY(WriteRaw(std::string_view(xraw.data(), kBlockSize)));
    PW_TRY(WriteRaw(data));
    // A single 310-byte record gets 202 zeros; the outer modulo gives 0 for an exact multiple of
    // 512.
    size_t pad = (kBlockSize - data.size() % kBlockSize) % kBlockSize;
    PW_TRY(WriteRaw(std::string_view(kZeros.data(), pad)));
  }

  internal::SetChecksum(b);
  PW_TRY(WriteRaw(std::string_view(raw.data(), kBlockSize)));
  // These are set only once the main block is written; a 1500-byte entry leaves 36 bytes of
  // padding for Finish.
  remaining_ = size;
  padding_ = (kBlockSize - size % kBlockSize) % kBlockSize;
  return Ok();
}

Status Writer::Write(std::string_view data) {
  if (closed_) return Unexpected(ErrWriteAfterClose);
  // Checked before writing, so a write past the size writes nothing and keeps remaining_.
  if (static_cast<int64_t>(data.size()) > remaining_) return Unexpected(ErrWriteTooLong);
  PW_TRY(WriteRaw(data));
  remaining_ -= static_cast<int64_t>(data.size());
  return Ok();
}

Status Writer::Close() {
  if (closed_) return Ok();
  PW_TRY(Finish());
  // Marked closed only after Finish succeeds, so missing data leaves the archive open to be
  // completed.
  closed_ = true;
  PW_TRY(WriteRaw(std::string_view(kZeros.data(), kBlockSize)));
  return WriteRaw(std::string_view(kZeros.data(), kBlockSize));
}

}  // namespace platform::tar
