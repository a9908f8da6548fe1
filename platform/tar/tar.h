// A streaming tar codec: ustar and PAX writing, ustar/PAX/GNU reading.
//
// This codec is ours because no available library writes the headers exactly
// as image layers need them: arbitrary PAX records (such as the Windows
// security descriptor "MSWINDOWS.rawsd") kept in the order given, and the
// choice of form decided per header (plain ustar whenever nothing requires
// more, an extended header only in front of the headers that need one), which
// fixes the bytes, and therefore the digests, of the layers we produce.
//
// Writing: a header carries its own PAX records; the writer puts a PAX
// extended header in front of it when it has records or when one of its
// values does not fit ustar (long names or link names, non-ASCII text, large
// sizes or ids, modification times out of the octal range or with a
// fractional part). Entry data is streamed through Writer::Write.
//
// Reading: ustar, old V7 headers, PAX extended headers (per entry, and global
// ones that apply to every later entry) and the GNU long name and long link
// entries ('L', 'K'), plus base-256 numbers. A malformed archive gives an
// error; every header read consumes input, so a bad archive cannot loop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"

namespace platform::tar {

inline constexpr size_t kBlockSize = 512;

// Type flags.
inline constexpr char kTypeReg = '0';
inline constexpr char kTypeRegA = '\0';  // old form of a regular file
inline constexpr char kTypeLink = '1';
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeChar = '3';
inline constexpr char kTypeBlock = '4';
inline constexpr char kTypeDir = '5';
inline constexpr char kTypeFifo = '6';
inline constexpr char kTypeCont = '7';
inline constexpr char kTypeXHeader = 'x';
inline constexpr char kTypeXGlobalHeader = 'g';
inline constexpr char kTypeGNULongName = 'L';
inline constexpr char kTypeGNULongLink = 'K';

// Common PAX keys.
inline constexpr std::string_view kPaxPath = "path";
inline constexpr std::string_view kPaxLinkpath = "linkpath";
inline constexpr std::string_view kPaxSize = "size";
inline constexpr std::string_view kPaxUid = "uid";
inline constexpr std::string_view kPaxGid = "gid";
inline constexpr std::string_view kPaxUname = "uname";
inline constexpr std::string_view kPaxGname = "gname";
inline constexpr std::string_view kPaxMtime = "mtime";

// Errors. Specific failures wrap these, so test for them with Is.
inline constexpr SentinelError ErrHeader{"tar: invalid header"};
inline constexpr SentinelError ErrWriteTooLong{"tar: write too long"};
inline constexpr SentinelError ErrFieldTooLong{"tar: header field too long"};
inline constexpr SentinelError ErrWriteAfterClose{"tar: write after close"};
inline constexpr SentinelError ErrMissedData{"tar: entry data not fully written"};

// The form a header was read in.
enum class Format {
  kUnknown,
  kV7,     // no magic
  kUSTAR,  // "ustar\0" "00", no extended header of its own
  kPAX,    // ustar preceded by its own PAX extended header
  kGNU,    // "ustar " " \0"
};

// A point in time as whole seconds since the Unix epoch plus nanoseconds
// (0 <= nsec < 1e9); sec may be negative.
struct Time {
  int64_t sec = 0;
  int32_t nsec = 0;
  friend bool operator==(const Time&, const Time&) = default;
};

using PaxRecords = std::vector<std::pair<std::string, std::string>>;

struct Header {
  char typeflag = kTypeReg;
  std::string name;
  std::string linkname;
  int64_t size = 0;  // bytes of data; header-only types carry none
  int64_t mode = 0;  // permission bits plus 04000, 02000, 01000
  int64_t uid = 0;
  int64_t gid = 0;
  std::string uname;
  std::string gname;
  Time mtime;
  int64_t devmajor = 0;
  int64_t devminor = 0;

  // Writing: extra records written into the entry's extended header, in
  // this order. Records whose key is one the writer derives from the fields
  // above (path, linkpath, size, uid, gid, uname, gname, mtime) are ignored;
  // the fields are authoritative.
  // Reading: every PAX record that applies to the entry, in the order met:
  // those of earlier global headers first, then those of its own extended
  // header (a later record for a key replaces the earlier value in place).
  PaxRecords pax_records;

  // Reading only: the form of the header, and whether the entry came with an
  // extended header ('x') of its own.
  Format format = Format::kUnknown;
  bool has_pax_header = false;

  // The value of a PAX record, or nullptr.
  const std::string* PaxRecord(std::string_view key) const;
  // Sets a record, replacing the value of an existing one in place.
  void SetPaxRecord(std::string_view key, std::string value);
};

// True for the types that never carry data (links, devices, folders, fifos).
bool IsHeaderOnlyType(char typeflag);

// Reads entries from a tar stream. Read() reads the current entry's data and
// reports ErrEOF at its end. Not safe for concurrent use; *r must outlive it.
class Reader final : public io::Reader {
 public:
  // Caps on metadata held in memory: each extended header and GNU long
  // name, and the keys and values of all the extended headers in front of
  // one entry together.
  static constexpr int64_t kMaxMetaSize = 1 << 20;
  // Cap on the keys and values of the global PAX records in force, which
  // every later entry carries; real archives hold a few short ones.
  static constexpr size_t kMaxGlobalRecordBytes = 64 << 10;

  explicit Reader(io::Reader& r) : r_(r) {}

  // Skips what is left of the current entry and reads the next header.
  // Returns ErrEOF at the end of the archive. After an error every further
  // call returns the same error.
  Result<Header> Next();
  Result<size_t> Read(std::span<char> buf) override;

 private:
  Result<Header> ReadOne();
  Status Skip(int64_t n);
  Result<std::string> ReadMeta(int64_t size);
  // Sets the records of a global header in global_ (a key already there
  // takes the new value in place); false once they pass
  // kMaxGlobalRecordBytes. Linear in the size of recs.
  bool MergeGlobal(PaxRecords recs);

  io::Reader& r_;
  int64_t remaining_ = 0;  // data left in the current entry
  int64_t padding_ = 0;    // padding after it
  PaxRecords global_;
  // Where each key of global_ stands, and the size of its keys and values.
  std::unordered_map<std::string, size_t> global_at_;
  size_t global_bytes_ = 0;
  Error err_;
};

// Writes a tar stream. Not safe for concurrent use; *w must outlive it.
// Close ends the archive (two zero blocks) but does not close *w.
class Writer final : public io::WriteCloser {
 public:
  explicit Writer(io::Writer& w) : w_(w) {}

  // Starts an entry. REQUIRES: the previous entry's data was fully written.
  // Errors: ErrMissedData, ErrFieldTooLong (a value no form can hold),
  // ErrHeader (a text with a NUL byte, a negative size), or the underlying
  // writer's error. After an error of the underlying writer the writer is
  // unusable.
  Status WriteHeader(const Header& h);
  // Writes data of the current entry; ErrWriteTooLong beyond its size.
  Status Write(std::string_view data) override;
  // Finishes the last entry and writes the end-of-archive blocks. Calling it
  // again does nothing.
  Status Close() override;

 private:
  Status Finish();
  Status WriteRaw(std::string_view data);

  io::Writer& w_;
  int64_t remaining_ = 0;
  int64_t padding_ = 0;
  bool closed_ = false;
  Error err_;
};

}  // namespace platform::tar
