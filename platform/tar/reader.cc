/*
 * Reads a tar stream entry by entry. Next calls ReadOne, which skips what is left of the previous
 * entry, reads header blocks, checks their checksums and tells the V7, USTAR and GNU layouts
 * apart. PAX extended headers, global PAX headers and GNU long-name or long-link entries are
 * consumed as metadata and folded into the header of the entry that follows them. Read then hands
 * out that entry's data, bounded by remaining_, and padding_ keeps the bytes to skip before the
 * next header. A failure from ReadOne or Read is kept in err_ and returned again by later Next and
 * Read calls.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_map>

#include "platform/tar/internal/block.h"
#include "platform/tar/tar.h"

namespace platform::tar {

using internal::ConstBlock;
using internal::FieldView;
using internal::ParseNumber;
using internal::ParseString;

namespace {

Error Invalid(std::string_view what) {
  // Each message keeps ErrHeader as its cause, so Is(err, ErrHeader) matches it.
  return WithCause(fmt::format("tar: invalid header: {}", what), ErrHeader);
}

// Sets every record of `from` in `into`, in order: a key already there
// (in `into` or earlier in `from`) takes the new value in place, a new key is
// appended. Linear in the two sizes.
void MergeRecords(PaxRecords& into, const PaxRecords& from) {
  if (from.empty()) return;
  // No reallocation below: the keys viewed by `at` stay where they are.
  into.reserve(into.size() + from.size());
  std::unordered_map<std::string_view, size_t> at;
  at.reserve(into.size() + from.size());
  for (size_t i = 0; i < into.size(); ++i) at.emplace(into[i].first, i);
  for (const auto& [k, v] : from) {
    if (auto it = at.find(k); it != at.end()) {
      into[it->second].second = v;
    } else {
      into.emplace_back(k, v);
      // The map views the copy held in into, not from's key, so each view lives as long as into's
      // element.
      at.emplace(into.back().first, into.size() - 1);
    }
  }
}

size_t RecordBytes(const PaxRecords& records) {
  size_t n = 0;
  for (const auto& [k, v] : records) n += k.size() + v.size();
  return n;
}

// Applies the records that stand for header fields.
Status ApplyPax(Header& h, const PaxRecords& recs) {
  for (const auto& [k, v] : recs) {
    if (v.empty()) continue;  // an empty value restores the header's own field
    if (k == kPaxPath) {
      h.name = v;
    } else if (k == kPaxLinkpath) {
      h.linkname = v;
    } else if (k == kPaxUname) {
      h.uname = v;
    } else if (k == kPaxGname) {
      h.gname = v;
    } else if (k == kPaxSize || k == kPaxUid || k == kPaxGid) {
      auto n = internal::ParseDecimal(v);
      // ParseDecimal accepts only digits, so a sign or blank in these records is rejected.
      if (!n) return Unexpected(Invalid(fmt::format("bad PAX {} record", k)));
      (k == kPaxSize ? h.size : k == kPaxUid ? h.uid : h.gid) = *n;
    } else if (k == kPaxMtime) {
      auto t = internal::ParsePaxTime(v);
      if (!t) return Unexpected(Invalid("bad PAX mtime record"));
      h.mtime = *t;
    }
  }
  return Ok();
}

}  // namespace

// Entry types whose size field counts no data in the stream; ReadOne sets remaining_ to 0 for
// them.
bool IsHeaderOnlyType(char typeflag) {
  switch (typeflag) {
    case kTypeLink:
    case kTypeSymlink:
    case kTypeChar:
    case kTypeBlock:
    case kTypeDir:
    case kTypeFifo:
      return true;
    default:
      return false;
  }
}

const std::string* Header::PaxRecord(std::string_view key) const {
  for (const auto& [k, v] : pax_records) {
    // Linear scan over pax_records; nullptr when the key is absent.
    if (k == key) return &v;
  }
  return nullptr;
}

void Header::SetPaxRecord(std::string_view key, std::string value) {
  for (auto& [k, v] : pax_records) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  pax_records.emplace_back(std::string(key), std::move(value));
}

bool Reader::MergeGlobal(PaxRecords recs) {
  for (auto& [k, v] : recs) {
    if (auto it = global_at_.find(k); it != global_at_.end()) {
      std::string& value = global_[it->second].second;
      // global_bytes_ already counts the old value, so subtracting its size first cannot go below
      // zero.
      global_bytes_ = global_bytes_ - value.size() + v.size();
      value = std::move(v);
    } else {
      global_bytes_ += k.size() + v.size();
      global_at_.emplace(k, global_.size());
      global_.emplace_back(std::move(k), std::move(v));
    }
  }
  // Records are merged even when the limit is passed; ReadOne turns false into an error, which
  // Next keeps.
  return global_bytes_ <= kMaxGlobalRecordBytes;
}

Result<Header> Reader::Next() {
  // Any failure from ReadOne, ErrEOF included, is stored and returned by every later Next.
  if (err_) return Unexpected(err_);
  auto h = ReadOne();
  if (!h) err_ = h.error();
  return h;
}

Status Reader::Skip(int64_t n) {
  // Discards data in chunks of at most the buffer size; a short read just loops.
  std::array<char, 32 * 1024> buf;
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n, buf.size()));
    auto got = r_.Read(std::span<char>(buf.data(), want));
    if (!got) {
      // Running out in the middle of a skip means the archive was cut short, so ErrEOF becomes
      // ErrUnexpectedEOF.
      if (Is(got.error(), io::ErrEOF)) return Unexpected(io::ErrUnexpectedEOF);
      return Unexpected(got.error());
    }
    n -= static_cast<int64_t>(*got);
  }
  return Ok();
}

Result<std::string> Reader::ReadMeta(int64_t size) {
  // Checked before allocating, so a huge size field cannot force a huge buffer.
  if (size > kMaxMetaSize) return Unexpected(Invalid("metadata entry too large"));
  std::string data(static_cast<size_t>(size), '\0');
  if (auto s = io::ReadFull(r_, data); !s) {
    if (Is(s.error(), io::ErrEOF)) return Unexpected(io::ErrUnexpectedEOF);
    return Unexpected(s.error());
  }
  // Skips to the next block boundary; the outer modulo makes a size that is already a whole number
  // of blocks skip 0, not a full block.
  PW_TRY(Skip((kBlockSize - size % kBlockSize) % kBlockSize));
  return data;
}

Result<Header> Reader::ReadOne() {
  // Whatever the caller left of the previous entry; remaining and padding
  // are skipped apart, as their sum may not fit in 64 bits.
  PW_TRY(Skip(remaining_));
  remaining_ = 0;
  PW_TRY(Skip(padding_));
  padding_ = 0;

  // The records of the entry's own extended headers, as read: several
  // headers are merged once, when the entry is reached, so that many small
  // headers cost no more than one large one.
  PaxRecords own;
  size_t own_bytes = 0;
  // Set by any extended header, even one with no records; it makes the entry PAX format.
  bool has_own = false;
  std::optional<std::string> long_name, long_link;
  bool pending = false;  // metadata read that must be followed by an entry
  std::array<char, kBlockSize> raw;
  // b views raw, so each ReadFull into raw changes what b sees.
  ConstBlock b(raw);

  for (;;) {
    if (auto s = io::ReadFull(r_, raw); !s) {
      // A stream that ends cleanly between entries is accepted as the end.
      if (Is(s.error(), io::ErrEOF) && !pending) return Unexpected(io::ErrEOF);
      // ErrEOF after a metadata entry leaves that metadata without its entry, so it counts as
      // truncation.
      if (Is(s.error(), io::ErrEOF)) return Unexpected(io::ErrUnexpectedEOF);
      return Unexpected(s.error());
    }
    if (internal::IsZeroBlock(b)) {
      if (pending) return Unexpected(Invalid("metadata entry without a following entry"));
      // End of archive: a second zero block (or the end of the stream).
      if (auto s = io::ReadFull(r_, raw); !s) {
        // A single zero block at the end of the stream is also accepted as the end.
        if (Is(s.error(), io::ErrEOF)) return Unexpected(io::ErrEOF);
        if (Is(s.error(), io::ErrUnexpectedEOF)) return Unexpected(io::ErrUnexpectedEOF);
        return Unexpected(s.error());
      }
      if (!internal::IsZeroBlock(b)) return Unexpected(Invalid("data after end-of-archive block"));
      return Unexpected(io::ErrEOF);
    }

    auto stored = ParseNumber(FieldView(b, internal::kChksum));
    auto [usum, ssum] = internal::Checksums(b);
    // A stored value equal to either sum is accepted; a field that is not a number fails like a
    // mismatch.
    if (!stored || (*stored != usum && *stored != ssum)) return Unexpected(Invalid("checksum mismatch"));

    Header h;
    h.typeflag = raw[internal::kTypeflag.off];
    std::string_view magic = FieldView(b, internal::kMagic);
    std::string_view version = FieldView(b, internal::kVersion);
    // GNU is told apart from USTAR by the version bytes as well as the magic; anything else is
    // read as V7.
    if (magic == std::string_view("ustar ", 6) && version == std::string_view(" \0", 2)) {
      h.format = Format::kGNU;
    } else if (magic == std::string_view("ustar\0", 6)) {
      h.format = Format::kUSTAR;
    } else {
      h.format = Format::kV7;
    }

    struct NumField {
      internal::Field f;
      int64_t* dst;
      const char* what;
    };
    // mtime fills only the seconds here; a PAX mtime record can add nanoseconds later.
    const NumField nums[] = {
        {internal::kMode, &h.mode, "mode"},     {internal::kUid, &h.uid, "uid"},
        {internal::kGid, &h.gid, "gid"},        {internal::kSize, &h.size, "size"},
        {internal::kMtime, &h.mtime.sec, "mtime"},
    };
    for (const auto& n : nums) {
      auto v = ParseNumber(FieldView(b, n.f));
      if (!v) return Unexpected(Invalid(fmt::format("bad {} field", n.what)));
      *n.dst = *v;
    }
    // A base-256 field can carry a negative number, so a negative size is refused here.
    if (h.size < 0) return Unexpected(Invalid("negative size"));

    h.name = ParseString(FieldView(b, internal::kName));
    h.linkname = ParseString(FieldView(b, internal::kLinkname));
    if (h.format != Format::kV7) {
      h.uname = ParseString(FieldView(b, internal::kUname));
      h.gname = ParseString(FieldView(b, internal::kGname));
      // Device numbers are often left blank on other types; parse them only
      // where they mean something.
      if (h.typeflag == kTypeChar || h.typeflag == kTypeBlock) {
        auto maj = ParseNumber(FieldView(b, internal::kDevmajor));
        auto min = ParseNumber(FieldView(b, internal::kDevminor));
        if (!maj || !min) return Unexpected(Invalid("bad device number"));
        h.devmajor = *maj;
        h.devminor = *min;
      }
    }
    if (h.format == Format::kUSTAR) {
      std::string prefix = ParseString(FieldView(b, internal::kPrefix));
      // USTAR can split a long path between prefix and name, so the two are joined with a slash.
      if (!prefix.empty()) h.name = prefix + "/" + h.name;
    }

    switch (h.typeflag) {
      case kTypeXHeader:
      case kTypeXGlobalHeader: {
        std::string data = PW_TRY(ReadMeta(h.size));
        PaxRecords recs = PW_TRY(internal::ParsePaxRecords(data));
        if (h.typeflag == kTypeXGlobalHeader) {
          // Global records are copied into every later entry: keep them small.
          if (!MergeGlobal(std::move(recs))) {
            return Unexpected(Invalid("global PAX records exceed the limit of " +
                                      std::to_string(kMaxGlobalRecordBytes) + " bytes"));
          }
        } else {
          // The per-entry limit counts key and value bytes over all of the entry's extended
          // headers together.
          own_bytes += RecordBytes(recs);
          if (own_bytes > static_cast<size_t>(kMaxMetaSize)) {
            return Unexpected(Invalid("PAX records of one entry exceed the limit of " +
                                      std::to_string(kMaxMetaSize) + " bytes"));
          }
          // Records are appended unmerged; MergeRecords resolves repeated keys once the entry is
          // reached.
          own.insert(own.end(), std::make_move_iterator(recs.begin()), std::make_move_iterator(recs.end()));
          has_own = true;
          pending = true;
        }
        // Metadata entries are never returned; the loop goes on to the next header block.
        continue;
      }
      case kTypeGNULongName:
      case kTypeGNULongLink: {
        std::string data = PW_TRY(ReadMeta(h.size));
        // Cut at the first NUL; with none, find gives npos and min keeps the whole string.
        data.resize(std::min(data.size(), data.find('\0')));
        (h.typeflag == kTypeGNULongName ? long_name : long_link) = std::move(data);
        pending = true;
        continue;
      }
      default:
        break;
    }

    // GNU long names replace the header fields; PAX path and linkpath, applied after this, replace
    // both.
    if (long_name) h.name = *long_name;
    if (long_link) h.linkname = *long_link;
    // Global records come first and the entry's own records replace them in place, keeping
    // first-seen order.
    h.pax_records = global_;
    MergeRecords(h.pax_records, own);
    PW_TRY(ApplyPax(h, h.pax_records));
    if (h.size < 0) return Unexpected(Invalid("negative size"));
    h.has_pax_header = has_own;
    if (has_own) h.format = Format::kPAX;

    // remaining_ bounds Read; header-only types carry no data whatever their size field says.
    remaining_ = IsHeaderOnlyType(h.typeflag) ? 0 : h.size;
    padding_ = (kBlockSize - remaining_ % kBlockSize) % kBlockSize;
    return h;
  }
}

Result<size_t> Reader::Read(std::span<char> buf) {
  // An empty buffer reads 0 even after an error or at the end of the entry.
  if (buf.empty()) return 0;
  if (err_) return Unexpected(err_);
  if (remaining_ == 0) return Unexpected(io::ErrEOF);
  // Clamps the read so it never runs into the padding or the next header.
  if (static_cast<int64_t>(buf.size()) > remaining_) buf = buf.first(static_cast<size_t>(remaining_));
  auto n = r_.Read(buf);
  if (!n) {
    // A stream that ends inside entry data is truncation; the stored error is also returned by
    // later Next calls.
    err_ = Is(n.error(), io::ErrEOF) ? Error(io::ErrUnexpectedEOF) : n.error();
    return Unexpected(err_);
  }
  remaining_ -= static_cast<int64_t>(*n);
  return n;
}

}  // namespace platform::tar
