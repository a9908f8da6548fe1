/*
 * Converts an uncompressed tar stream into an eStargz blob spooled to a temporary file. Converter
 * reads each entry with a tar reader and writes it again through a tar writer into MemberWriter,
 * which feeds the DiffID hash and gzips into the current member. FileSink appends members to the
 * file and counts bytes, so the count at each StartMember is that member's blob offset. Those
 * offsets and each entry's metadata build the TOC JSON, which goes into a last member followed by
 * a raw footer pointing at it. BuildEstargz then rewinds the file so EstargzBlob reads the blob
 * from its start.
 */
#include "quarrystack/tarball/internal/estargz.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/tar/tar.h"
#include "quarrystack/compression/gzip.h"

namespace quarrystack::tarball::internal {

namespace io = platform::io;
namespace tar = platform::tar;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::Unexpected;

EstargzBlob::~EstargzBlob() {
  if (f_ != nullptr) std::fclose(f_);
}

Result<size_t> EstargzBlob::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (f_ == nullptr) return Unexpected(platform::Error::New("estargz: read of a closed blob"));
  size_t n = std::fread(buf.data(), 1, buf.size(), f_);
  // Any short read is returned as is; only a zero-byte read is checked for an error, and otherwise
  // it is end of file.
  if (n > 0) return n;
  if (std::ferror(f_)) return Unexpected(platform::Errorf("estargz: reading blob: {}", std::strerror(errno)));
  return Unexpected(io::ErrEOF);
}

Status EstargzBlob::Close() {
  if (f_ == nullptr) return platform::Ok();
  // f_ is cleared before fclose, so even a failed fclose leaves nothing for a second Close or the
  // destructor to close again.
  std::FILE* f = f_;
  f_ = nullptr;
  if (std::fclose(f) != 0) return Unexpected(platform::Errorf("estargz: closing blob: {}", std::strerror(errno)));
  return platform::Ok();
}

namespace {

// Appends to the spool file and counts the bytes.
class FileSink final : public io::Writer {
 public:
  explicit FileSink(std::FILE* f) : f_(f) {}
  Status Write(std::string_view data) override {
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f_) != data.size()) {
      return Unexpected(platform::Errorf("estargz: writing blob: {}", std::strerror(errno)));
    }
    // Counted only after a full write, so offset() equals the spool file's length, which is the
    // blob offset of the next byte.
    offset_ += static_cast<int64_t>(data.size());
    return platform::Ok();
  }
  int64_t offset() const { return offset_; }

 private:
  std::FILE* f_;
  int64_t offset_ = 0;
};

// The uncompressed side of the blob: everything written goes into the
// current gzip member and into the DiffID hash.
class MemberWriter final : public io::Writer {
 public:
  MemberWriter(FileSink& sink, int level, std::unique_ptr<image::HashState> diff_id)
      : sink_(sink), level_(level), diff_id_(std::move(diff_id)) {}

  // Ends the open member (if any) and starts a new one; returns its offset.
  Result<int64_t> StartMember() {
    // Closing the open member first writes its gzip trailer, so the offset read next is where the
    // new member begins.
    PW_TRY(EndMember());
    int64_t off = sink_.offset();
    gz_ = PW_TRY(compression::gzip::NewWriter(sink_, level_));
    return off;
  }
  Status EndMember() {
    if (!gz_) return platform::Ok();
    auto gz = std::move(gz_);
    return gz->Close();
  }
  // Needs an open member: gz_ is null before the first StartMember and after EndMember.
  Status Write(std::string_view data) override {
    PW_TRY(diff_id_->Write(data));
    return gz_->Write(data);
  }
  std::string DiffID() const { return "sha256:" + image::HexEncode(diff_id_->Sum()); }

 private:
  FileSink& sink_;
  int level_;
  std::unique_ptr<image::HashState> diff_id_;
  std::unique_ptr<io::WriteCloser> gz_;
};

// Unknown flags give an empty name, which AddEntry turns into an error.
std::string EntryType(char flag) {
  switch (flag) {
    case tar::kTypeReg:
    case tar::kTypeRegA:
    case tar::kTypeCont:
      return "reg";
    case tar::kTypeDir:
      return "dir";
    case tar::kTypeSymlink:
      return "symlink";
    case tar::kTypeLink:
      return "hardlink";
    case tar::kTypeChar:
      return "char";
    case tar::kTypeBlock:
      return "block";
    case tar::kTypeFifo:
      return "fifo";
    default:
      return "";
  }
}

// For example "././app/" becomes "app/" and "//x" becomes "x".
std::string CleanName(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  while (name.starts_with("/")) name.remove_prefix(1);
  return std::string(name);
}

std::string RFC3339(int64_t sec) {
  using namespace std::chrono;
  sys_seconds t{seconds{sec}};
  // floor puts a negative time on the earlier day, which keeps the time of day non-negative.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// A TOC entry with the format's zero-valued members left out.
nlohmann::ordered_json TOCEntry(const tar::Header& h, const std::string& type) {
  nlohmann::ordered_json e;
  e["name"] = CleanName(h.name);
  e["type"] = type;
  if (type == "reg" && h.size != 0) e["size"] = h.size;
  e["modtime"] = RFC3339(h.mtime.sec);
  if (!h.linkname.empty()) e["linkName"] = h.linkname;
  if (h.mode != 0) e["mode"] = h.mode;
  if (h.uid != 0) e["uid"] = h.uid;
  if (h.gid != 0) e["gid"] = h.gid;
  if (!h.uname.empty()) e["userName"] = h.uname;
  if (!h.gname.empty()) e["groupName"] = h.gname;
  if (h.devmajor != 0) e["devMajor"] = h.devmajor;
  if (h.devminor != 0) e["devMinor"] = h.devminor;
  return e;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The parts add up to 4+6+2+4+16+6+5+8 = 51 bytes, which is kFooterSize; the offset is zero-padded
// to 16 hex digits, so the length never varies.
std::string Footer(int64_t toc_offset) {
  std::string f;
  f.append("\x1f\x8b\x08\x04", 4);          // magic, deflate, FEXTRA
  f.append("\x00\x00\x00\x00\x00\xff", 6);  // mtime 0, no extra flags, OS unknown
  f.append("\x1a\x00", 2);                  // XLEN 26
  f.append("SG\x16\x00", 4);                // subfield 'S' 'G', length 22
  f.append(fmt::format("{:016x}STARGZ", toc_offset));
  f.append("\x01\x00\x00\xff\xff", 5);  // final empty stored block
  f.append(8, '\0');                    // CRC-32 and size of nothing
  return f;
}

class Converter {
 public:
  // members_ is declared before tw_ and so is built first, which matters because tw_ writes into
  // it.
  Converter(io::Reader& in, const EstargzOptions& o, FileSink& sink, std::unique_ptr<image::HashState> diff_id)
      : in_(in), opts_(o), members_(sink, o.compression_level, std::move(diff_id)), tw_(members_) {}

  Result<std::pair<std::string, int64_t>> Run() {
    // The landmark goes first, in the member at offset 0, so it is the first entry of both the tar
    // and the TOC.
    PW_TRY(members_.StartMember());
    tar::Header landmark;
    landmark.name = std::string(kNoPrefetchLandmark);
    landmark.mode = 0644;
    landmark.size = 1;
    io::BytesReader one(std::string(1, '\x0f'));
    PW_TRY(AddEntry(landmark, one));

    tar::Reader tr(in_);
    for (;;) {
      auto h = tr.Next();
      if (!h) {
        if (platform::Is(h.error(), io::ErrEOF)) break;
        return Unexpected(h.error());
      }
      // A blob made from an eStargz layer would otherwise carry two tables.
      std::string clean = CleanName(h->name);
      if (clean == kTOCTarName || clean == kNoPrefetchLandmark) continue;
      PW_TRY(AddEntry(*h, tr));
    }

    nlohmann::ordered_json toc;
    toc["version"] = 1;
    toc["entries"] = std::move(entries_);
    std::string json = toc.dump();
    // This member's offset is what the footer records; the TOC's tar header, its JSON and the
    // end-of-archive blocks written by Close all go into it.
    int64_t toc_offset = PW_TRY(members_.StartMember());
    tar::Header th;
    th.name = std::string(kTOCTarName);
    th.mode = 0644;
    th.size = static_cast<int64_t>(json.size());
    PW_TRY(tw_.WriteHeader(th));
    PW_TRY(tw_.Write(json));
    PW_TRY(tw_.Close());
    // The last member is closed so the caller's footer follows it directly, outside any member and
    // outside the DiffID hash.
    PW_TRY(members_.EndMember());
    return std::pair{json, toc_offset};
  }

  std::string DiffID() const { return members_.DiffID(); }

 private:
  Status AddEntry(tar::Header h, io::Reader& data) {
    std::string type = EntryType(h.typeflag);
    if (type.empty()) {
      return Unexpected(platform::Errorf("estargz: unsupported tar entry type {:?} of {}", std::string(1, h.typeflag), h.name));
    }
    // The TOC speaks for the entry; the records it has no place for are kept
    // in the tar header itself.
    PW_TRY(tw_.WriteHeader(h));
    // The header is written before the payload's member starts, so it goes into the previous
    // member.
    nlohmann::ordered_json entry = TOCEntry(h, type);
    // Non-regular and empty regular files get an entry with no offset, since they have no payload
    // to fetch.
    if (type != "reg" || h.size == 0) {
      entries_.push_back(std::move(entry));
      return platform::Ok();
    }

    auto file_hash = PW_TRY(image::Hasher("sha256"));
    std::vector<nlohmann::ordered_json> chunks;
    std::vector<char> buf(64 * 1024);
    // With size 2500 and chunk_size 1000, chunks start at 0, 1000 and 2000 and hold 1000, 1000 and
    // 500 bytes, each in its own member.
    for (int64_t off = 0; off < h.size; off += opts_.chunk_size) {
      int64_t n = std::min(opts_.chunk_size, h.size - off);
      int64_t member = PW_TRY(members_.StartMember());
      auto chunk_hash = PW_TRY(image::Hasher("sha256"));
      for (int64_t left = n; left > 0;) {
        auto got = data.Read(std::span<char>(buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size()))));
        if (!got) {
          // A tar entry that ends before its header's size is reported as an unexpected EOF.
          if (platform::Is(got.error(), io::ErrEOF)) return Unexpected(io::ErrUnexpectedEOF);
          return Unexpected(got.error());
        }
        std::string_view piece(buf.data(), *got);
        PW_TRY(tw_.Write(piece));
        PW_TRY(file_hash->Write(piece));
        PW_TRY(chunk_hash->Write(piece));
        left -= static_cast<int64_t>(*got);
      }
      nlohmann::ordered_json c;
      if (off == 0) {
        c = std::move(entry);
      } else {
        c["name"] = CleanName(h.name);
        c["type"] = "chunk";
      }
      c["offset"] = member;
      if (off != 0) c["chunkOffset"] = off;
      // Only the last chunk omits chunkSize; its size is the rest of the file after chunkOffset.
      bool last = off + n >= h.size;
      if (!last) c["chunkSize"] = n;
      c["chunkDigest"] = "sha256:" + image::HexEncode(chunk_hash->Sum());
      chunks.push_back(std::move(c));
    }
    // "digest" of the whole file sits in the file's own entry, before the
    // member fields.
    nlohmann::ordered_json first;
    // ordered_json keeps insertion order, so the entry is rebuilt key by key to put digest just
    // before offset; chunks is non-empty because size > 0 here.
    for (auto it = chunks[0].begin(); it != chunks[0].end(); ++it) {
      if (it.key() == "offset") first["digest"] = "sha256:" + image::HexEncode(file_hash->Sum());
      first[it.key()] = it.value();
    }
    chunks[0] = std::move(first);
    for (auto& c : chunks) entries_.push_back(std::move(c));
    return platform::Ok();
  }

  io::Reader& in_;
  EstargzOptions opts_;
  MemberWriter members_;
  tar::Writer tw_;
  nlohmann::ordered_json entries_ = nlohmann::ordered_json::array();
};

}  // namespace

Result<std::unique_ptr<EstargzBlob>> BuildEstargz(io::Reader& tar, const EstargzOptions& o) {
  // A chunk size of 0 or less would keep the chunk loop's offset from advancing.
  if (o.chunk_size <= 0) return Unexpected(platform::Errorf("estargz: invalid chunk size {}", o.chunk_size));

  // The file is closed on any early return; release hands it to the blob only on success.
  std::unique_ptr<std::FILE, FileCloser> file(std::tmpfile());
  if (!file) return Unexpected(platform::Errorf("estargz: creating spool file: {}", std::strerror(errno)));
  FileSink sink(file.get());
  Converter conv(tar, o, sink, PW_TRY(image::Hasher("sha256")));
  auto [json, toc_offset] = PW_TRY(conv.Run());
  PW_TRY(sink.Write(Footer(toc_offset)));
  // Everything was written through the same FILE, so a flush and rewind let the blob read from
  // byte 0.
  if (std::fflush(file.get()) != 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) {
    return Unexpected(platform::Errorf("estargz: rewinding spool file: {}", std::strerror(errno)));
  }
  // The TOC digest covers the JSON text alone, not its tar header or its member.
  auto toc_hash = PW_TRY(image::Hasher("sha256"));
  PW_TRY(toc_hash->Write(json));
  return std::make_unique<EstargzBlob>(file.release(), sink.offset(), "sha256:" + image::HexEncode(toc_hash->Sum()),
                                conv.DiffID());
}

Result<EstargzConversion> ConvertToEstargz(std::unique_ptr<io::ReadCloser> src, const EstargzOptions& opts) {
  auto blob = BuildEstargz(*src, opts);
  src->Close().IgnoreError();  // read whole, or the build's error is the one to report
  if (!blob) return Unexpected(blob.error());
  EstargzConversion out;
  // A parse failure returns early, and the blob's destructor then closes the spool file.
  out.toc_digest = PW_TRY(image::NewHash((*blob)->TOCDigest()));
  out.blob = std::move(*blob);
  return out;
}

}  // namespace quarrystack::tarball::internal
