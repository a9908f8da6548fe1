/*
 * Encodes and decodes the pieces of a tar header: NUL-terminated strings, octal or base-256
 * numbers, the block checksum, and PAX records and timestamps. Fields are addressed in a block
 * through the Field offsets. The parsers return nullopt, or an ErrHeader error, on malformed or
 * out-of-range input instead of guessing a value.
 */
#include "platform/tar/internal/block.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace platform::tar::internal {

std::string ParseString(std::string_view field) {
  size_t nul = field.find('\0');
  // With no NUL, find gives npos and substr keeps the whole field.
  return std::string(field.substr(0, nul));
}

std::optional<int64_t> ParseNumber(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
    // Base-256: big-endian two's complement, the first byte's top bit only
    // marking the form (0x80 positive, 0xff negative).
    bool negative = (static_cast<unsigned char>(field[0]) & 0x40) != 0;
    // For negatives every byte is inverted, so the accumulated x is the magnitude and the value is
    // ~x; e.g. bytes 0xff 0xff give x = 0 after masking, so ~0 = -1.
    uint8_t inv = negative ? 0xff : 0x00;
    uint64_t x = 0;
    for (size_t i = 0; i < field.size(); ++i) {
      uint8_t c = static_cast<uint8_t>(field[i]) ^ inv;
      if (i == 0) c &= 0x7f;
      // Refuses a shift that would push bits out of 64; leading zero bytes in a long field keep x
      // at 0 and still pass.
      if ((x >> 56) != 0) return std::nullopt;
      x = (x << 8) | c;
    }
    // A magnitude that uses bit 63 would not survive the cast to int64_t.
    if ((x >> 63) != 0) return std::nullopt;
    int64_t v = static_cast<int64_t>(x);
    return negative ? ~v : v;
  }
  size_t b = 0, e = field.size();
  while (b < e && (field[b] == ' ' || field[b] == '\0')) ++b;
  while (e > b && (field[e - 1] == ' ' || field[e - 1] == '\0')) --e;
  int64_t v = 0;
  for (size_t i = b; i < e; ++i) {
    char c = field[i];
    if (c < '0' || c > '7') return std::nullopt;
    // Guards before the shift: a v at most INT64_MAX >> 3, shifted by three and ORed with a digit,
    // stays at or below INT64_MAX.
    if (v > (INT64_MAX >> 3)) return std::nullopt;
    v = (v << 3) | (c - '0');
  }
  return v;
}

void FormatOctal(Block b, Field f, int64_t v) {
  char* p = b.data() + f.off;
  p[f.len - 1] = '\0';
  // Fills len-1 digits from the right with leading zeros; e.g. len 8 and v 493 give "0000755"
  // followed by NUL.
  for (size_t i = f.len - 1; i-- > 0;) {
    p[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
}

void FormatString(Block b, Field f, std::string_view s) {
  std::memset(b.data() + f.off, 0, f.len);
  std::memcpy(b.data() + f.off, s.data(), s.size());
}

std::pair<int64_t, int64_t> Checksums(ConstBlock b) {
  int64_t u = 0, s = 0;
  for (size_t i = 0; i < kBlockSize; ++i) {
    // Blanks stand in for the checksum field, so the sum does not depend on the value stored
    // there.
    bool in_field = i >= kChksum.off && i < kChksum.off + kChksum.len;
    char c = in_field ? ' ' : b[i];
    u += static_cast<unsigned char>(c);
    // Both sums are returned; the reader accepts a stored checksum equal to either one.
    s += static_cast<signed char>(c);
  }
  return {u, s};
}

void SetChecksum(Block b) {
  auto [u, s] = Checksums(b);
  (void)s;
  // "%06o\0 ": six digits, NUL, blank (the form every reader accepts).
  char* p = b.data() + kChksum.off;
  // Writes the unsigned sum as six octal digits, the lowest digit last.
  for (int i = 5; i >= 0; --i) {
    p[i] = static_cast<char>('0' + (u & 7));
    u >>= 3;
  }
  p[6] = '\0';
  p[7] = ' ';
}

bool IsZeroBlock(ConstBlock b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; });
}

std::string FormatPaxTime(Time t) {
  // Whole seconds print with no fraction, e.g. {5, 0} gives "5".
  if (t.nsec == 0) return fmt::format("{}", t.sec);
  // sec + nsec/1e9 written as a decimal fraction; a negative time with a
  // fraction is -(|sec|-1).(1e9-nsec).
  std::string out;
  int64_t sec = t.sec;
  int32_t nsec = t.nsec;
  // e.g. {-2, 250000000}, which is -1.75 s, becomes sec 1 and nsec 750000000 and prints "-1.75".
  if (sec < 0) {
    out = "-";
    sec = -(sec + 1);
    nsec = 1000000000 - nsec;
  }
  std::string frac = fmt::format("{:09d}", nsec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  out += fmt::format("{}.{}", sec, frac);
  return out;
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checks that v*10 + digit fits in INT64_MAX before computing it.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<Time> ParsePaxTime(std::string_view s) {
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  size_t dot = s.find('.');
  auto secs = ParseDecimal(s.substr(0, dot));
  if (!secs) return std::nullopt;
  int32_t nsec = 0;
  if (dot != std::string_view::npos) {
    std::string_view frac = s.substr(dot + 1);
    if (frac.empty()) return std::nullopt;
    for (size_t i = 0; i < frac.size(); ++i) {
      char c = frac[i];
      if (c < '0' || c > '9') return std::nullopt;
      // Digits past the ninth are checked but dropped, which truncates below a nanosecond.
      if (i < 9) nsec = nsec * 10 + (c - '0');
    }
    // Scales a short fraction up, e.g. ".5" gives nsec 500000000.
    for (size_t i = frac.size(); i < 9; ++i) nsec *= 10;
  }
  Time t{*secs, nsec};
  // Mirrors FormatPaxTime: "-1.75" parses as secs 1 and nsec 750000000, then becomes {-2,
  // 250000000}.
  if (negative) {
    t.sec = -t.sec;
    if (t.nsec != 0) {
      t.sec -= 1;
      t.nsec = 1000000000 - t.nsec;
    }
  }
  return t;
}

std::string FormatPaxRecord(std::string_view key, std::string_view value) {
  // The length prefix counts itself, so grow it until it is stable.
  size_t body = key.size() + value.size() + 3;  // ' ', '=', '\n'
  size_t len = body;
  // e.g. key "a" and value "b": body 5; len 5 has one digit, so total 6; 6 also has one digit, so
  // the record is "6 a=b\n", six bytes.
  for (;;) {
    size_t total = body + fmt::formatted_size("{}", len);
    if (total == len) break;
    len = total;
  }
  return fmt::format("{} {}={}\n", len, key, value);
}

Result<PaxRecords> ParsePaxRecords(std::string_view data) {
  PaxRecords out;
  // Positions in out by key; the keys point into data, which outlives the map.
  std::unordered_map<std::string_view, size_t> at;
  auto bad = [] { return Unexpected(WithCause("tar: invalid header: malformed PAX record", ErrHeader)); };
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0) return bad();
    auto len = ParseDecimal(data.substr(0, sp));
    // The length must reach past the number and its space, and may not run beyond the data that is
    // left.
    if (!len || *len <= static_cast<int64_t>(sp) + 1 || *len > static_cast<int64_t>(data.size())) {
      return bad();
    }
    std::string_view rec = data.substr(sp + 1, static_cast<size_t>(*len) - sp - 1);
    data.remove_prefix(static_cast<size_t>(*len));
    // rec holds at least one byte here, since len exceeds sp + 1, so back() is valid.
    if (rec.back() != '\n') return bad();
    rec.remove_suffix(1);
    size_t eq = rec.find('=');
    // A record with no '=' or an empty key is rejected; an empty value is kept.
    if (eq == std::string_view::npos || eq == 0) return bad();
    std::string_view key = rec.substr(0, eq);
    std::string value(rec.substr(eq + 1));
    // A key given twice keeps its first place and its last value.
    if (auto it = at.find(key); it != at.end()) {
      out[it->second].second = std::move(value);
    } else {
      at.emplace(key, out.size());
      out.emplace_back(std::string(key), std::move(value));
    }
  }
  return out;
}

}  // namespace platform::tar::internal
