/*
 * Checks the tar Writer and Reader against each other and against outside readers. WriteArchive
 * builds archives in memory, ReadArchive parses them back, and the tests compare them header by
 * header, data included. SampleEntries supplies entries of seven types plus one for each reason a
 * header needs PAX records. Several tests also hand the same bytes to the tarcheck listing and to
 * GNU tar, and skip when the Linux peers are absent. The rest drive the Reader's bounds on PAX
 * metadata, its messages for corrupted blocks and the end-of-archive forms it accepts.
 */
#include "platform/tar/tar.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/tar/internal/block.h"
#include "testsupport/common/common.h"
#include "testsupport/common/peers.h"
#include "testsupport/tarcheck/tarcheck.h"

namespace platform::tar {
namespace {

using testsupport::ReadFile;
using testsupport::RunShell;
using testsupport::ShellQuote;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::tarcheck::List;

// Value for the MSWINDOWS.rawsd record; the tests only compare it as text and never interpret it.
constexpr char kRawSD[] = "AQAAgBQAAAAkAAAAAAAAAAAAAAABAgAAAAAABSAAAAAhAgAAAQIAAAAAAAUgAAAAIQIAAA==";

struct Entry {
  Header h;
  std::string data;
};

// Writes each header, then its data; empty data skips Write, which header-only types need since
// their size is 0. Failures are reported with the entry name, and the archive ends with Close.
std::string WriteArchive(const std::vector<Entry>& entries) {
  io::StringWriter out;
  Writer w(out);
  for (const auto& e : entries) {
    EXPECT_TRUE(w.WriteHeader(e.h)) << e.h.name;
    if (!e.data.empty()) {
      EXPECT_TRUE(w.Write(e.data)) << e.h.name;
    }
  }
  EXPECT_TRUE(w.Close());
  return out.Take();
}

// Reads entries until Next fails. ErrEOF ends the loop quietly. Any other error from Next is
// stored in *err when err is given, and fails the test otherwise. A data read error is only
// stored. The entries read before an error are returned.
std::vector<Entry> ReadArchive(const std::string& archive, Error* err = nullptr) {
  auto in = io::BytesReader::View(archive);
  Reader r(*in);
  std::vector<Entry> out;
  for (;;) {
    auto h = r.Next();
    if (!h) {
      if (!Is(h.error(), io::ErrEOF) && err) *err = h.error();
      EXPECT_TRUE(err || Is(h.error(), io::ErrEOF)) << h.error().Message();
      return out;
    }
    auto data = io::ReadAll(r);
    if (!data) {
      if (err) *err = data.error();
      return out;
    }
    out.push_back({*h, *data});
  }
}

// Only the size comes from data; the bytes themselves travel separately in Entry. The fixed mtime
// 1600000000 is 18518 days plus 44800 s, that is 12:26:40 UTC, the time GnuTarAgrees expects, and
// it fits the ustar octal field.
Header Make(char type, std::string name, int64_t mode, std::string_view data = {}) {
  Header h;
  h.typeflag = type;
  h.name = std::move(name);
  h.mode = mode;
  h.size = static_cast<int64_t>(data.size());
  h.mtime = {1600000000, 0};
  return h;
}

// A mix of every entry type and of the cases that need an extended header.
std::vector<Entry> SampleEntries() {
  std::vector<Entry> es;
  es.push_back({Make(kTypeDir, "Files", 0555), ""});
  // Zero time, which GNU tar lists as 00:00:00.
  es.back().h.mtime = {};
  es.push_back({Make(kTypeDir, "opt/project", 0755), ""});
  es.push_back({Make(kTypeReg, "opt/project/Game.sh", 0777, "#!/bin/sh\n"), "#!/bin/sh\n"});
  // 1000 fits the octal id fields, so this entry stays plain ustar.
  es.back().h.uid = 1000;
  es.back().h.gid = 1000;
  es.back().h.uname = "builder";
  es.back().h.gname = "staff";
  es.push_back({Make(kTypeSymlink, "opt/project/link", 0777), ""});
  es.back().h.linkname = "Game.sh";
  es.push_back({Make(kTypeLink, "opt/project/hard", 0644), ""});
  es.back().h.linkname = "opt/project/Game.sh";
  es.push_back({Make(kTypeChar, "dev/null", 0666), ""});
  es.back().h.devmajor = 1;
  es.back().h.devminor = 3;
  es.push_back({Make(kTypeBlock, "dev/sda", 0660), ""});
  es.back().h.devmajor = 8;
  es.push_back({Make(kTypeFifo, "run/fifo", 0600), ""});
  // 150 bytes: fits the ustar prefix/name split.
  std::string split_name = std::string(60, 'a') + "/" + std::string(89, 'b');
  // The writer splits at the slash into a 60-byte prefix and an 89-byte name, so no PAX record is
  // needed.
  es.push_back({Make(kTypeReg, split_name, 04755, "x"), "x"});
  // 300 bytes: needs a "path" record.
  std::string long_name = std::string(120, 'c') + "/" + std::string(120, 'd') + "/" + std::string(58, 'e');
  std::string big(1500, 'z');
  // No slash leaves a tail of at most 100 bytes with the prefix inside its limit, so the name goes
  // in a path record; 1500 bytes of data span three blocks.
  es.push_back({Make(kTypeReg, long_name, 0644, big), big});
  es.push_back({Make(kTypeSymlink, "long-link", 0777), ""});
  // 150 bytes exceed the 100-byte linkname field, so a linkpath record is needed.
  es.back().h.linkname = std::string(150, 'L');
  // The two bytes of é are non-ASCII, so this short name still needs a path record.
  es.push_back({Make(kTypeReg, "caf\xc3\xa9.txt", 0644), ""});
  es.push_back({Make(kTypeReg, "big-ids", 02644), ""});
  // 3000000 and 4000000 exceed 2097151 (7777777 octal), so uid and gid records are needed.
  es.back().h.uid = 3000000;
  es.back().h.gid = 4000000;
  es.push_back({Make(kTypeReg, "fraction", 01644), ""});
  // A nonzero nsec forces an mtime record.
  es.back().h.mtime = {1600000000, 250000000};
  es.push_back({Make(kTypeReg, "Files/UE/Game.exe", 0666, "MZ"), "MZ"});
  // User records on an entry that is otherwise plain; the order set here must survive.
  es.back().h.SetPaxRecord("MSWINDOWS.rawsd", kRawSD);
  es.back().h.SetPaxRecord("LIBARCHIVE.custom", "second");
  return es;
}

TEST(TarWriter, UsesPaxOnlyWhereNeeded) {
  std::string archive = WriteArchive(SampleEntries());
  auto back = ReadArchive(archive);
  std::vector<std::pair<std::string, bool>> got;
  // Names are cut to 12 bytes to keep want short; has_pax_header tells whether the reader met an
  // 'x' header of the entry's own.
  for (const auto& e : back) got.emplace_back(e.h.name.substr(0, 12), e.h.has_pax_header);
  std::vector<std::pair<std::string, bool>> want = {
      {"Files", false},        {"opt/project", false},  {"opt/project/", false}, {"opt/project/", false},
      {"opt/project/", false}, {"dev/null", false},     {"dev/sda", false},      {"run/fifo", false},
      {"aaaaaaaaaaaa", false}, {"cccccccccccc", true},  {"long-link", true},     {"caf\xc3\xa9.txt", true},
      {"big-ids", true},       {"fraction", true},      {"Files/UE/Gam", true},
  };
  EXPECT_EQ(got, want);
  // The archive ends with two zero blocks and is block-aligned.
  ASSERT_EQ(archive.size() % kBlockSize, 0u);
  // The last 1024 bytes are the two zero blocks written by Close.
  EXPECT_EQ(archive.substr(archive.size() - 1024), std::string(1024, '\0'));
}

TEST(TarWriter, RoundTripsThroughReader) {
  auto in = SampleEntries();
  auto out = ReadArchive(WriteArchive(in));
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const Header& a = in[i].h;
    const Header& b = out[i].h;
    SCOPED_TRACE(a.name);
    EXPECT_EQ(b.typeflag, a.typeflag);
    EXPECT_EQ(b.name, a.name);
    EXPECT_EQ(b.linkname, a.linkname);
    // Header-only types read back with size 0.
    EXPECT_EQ(b.size, IsHeaderOnlyType(a.typeflag) ? 0 : a.size);
    EXPECT_EQ(b.mode, a.mode);
    EXPECT_EQ(b.uid, a.uid);
    EXPECT_EQ(b.gid, a.gid);
    EXPECT_EQ(b.uname, a.uname);
    EXPECT_EQ(b.gname, a.gname);
    EXPECT_EQ(b.mtime, a.mtime);
    EXPECT_EQ(b.devmajor, a.devmajor);
    EXPECT_EQ(b.devminor, a.devminor);
    EXPECT_EQ(out[i].data, in[i].data);
    for (const auto& [k, v] : a.pax_records) {
      // Every record given must come back; the reader may also hold derived ones such as path.
      ASSERT_NE(b.PaxRecord(k), nullptr) << k;
      EXPECT_EQ(*b.PaxRecord(k), v);
    }
  }
  // User records keep their order after the derived ones.
  const auto& recs = out.back().h.pax_records;
  // Game.exe needs no derived record, so only its two user records are present, in the order they
  // were set.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].first, "MSWINDOWS.rawsd");
  EXPECT_EQ(recs[1].first, "LIBARCHIVE.custom");
}

TEST(TarWriter, PythonTarfileAgrees) {
  PW_SKIP_WITHOUT_LINUX_PEERS();
  TempDir dir;
  auto in = SampleEntries();
  WriteFile(dir.Join("a.tar"), WriteArchive(in));
  std::string err;
  auto list = List(dir.Join("a.tar"), &err);
  ASSERT_TRUE(list.is_array()) << err;
  ASSERT_EQ(list.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const Header& h = in[i].h;
    const auto& m = list[i];
    SCOPED_TRACE(h.name);
    EXPECT_EQ(m["name"], h.name);
    EXPECT_EQ(m["type"], std::string(1, h.typeflag));
    EXPECT_EQ(m["linkname"], h.linkname);
    EXPECT_EQ(m["mode"], h.mode);
    EXPECT_EQ(m["uid"], h.uid);
    EXPECT_EQ(m["gid"], h.gid);
    EXPECT_EQ(m["uname"], h.uname);
    EXPECT_EQ(m["gname"], h.gname);
    EXPECT_EQ(m["size"], IsHeaderOnlyType(h.typeflag) ? 0 : h.size);
    // mtime arrives as a float: 1600000000.25 for the fraction entry.
    EXPECT_DOUBLE_EQ(m["mtime"].get<double>(), static_cast<double>(h.mtime.sec) + h.mtime.nsec / 1e9);
    if (h.typeflag == kTypeChar || h.typeflag == kTypeBlock) {
      EXPECT_EQ(m["devmajor"], h.devmajor);
      EXPECT_EQ(m["devminor"], h.devminor);
    }
    bool carries_sd = h.PaxRecord("MSWINDOWS.rawsd") != nullptr;
    EXPECT_EQ(m["pax_headers"].contains("MSWINDOWS.rawsd"), carries_sd);
    if (carries_sd) {
      EXPECT_EQ(m["pax_headers"]["MSWINDOWS.rawsd"], kRawSD);
    }
    // Entries 0 to 8 fit plain ustar, the split name being the last of them; each from 9 on needs
    // its own extended header, as in UsesPaxOnlyWhereNeeded.
    bool needs_pax = i >= 9;
    EXPECT_EQ(m["own_pax"], needs_pax);
    if (!needs_pax) {
      // With no global header in the archive, an entry without an extended header of its own
      // carries no records.
      EXPECT_TRUE(m["pax_headers"].empty());
    }
  }
}

TEST(TarWriter, GnuTarAgrees) {
  PW_SKIP_WITHOUT_LINUX_PEERS();
  TempDir dir;
  auto in = SampleEntries();
  WriteFile(dir.Join("a.tar"), WriteArchive(in));
  // TZ=UTC fixes the listed times, --numeric-owner prints uid/gid, and stderr is dropped.
  auto r = RunShell("TZ=UTC tar --numeric-owner --full-time -tvf " + ShellQuote(dir.Join("a.tar")) + " 2>/dev/null");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::istringstream lines(r.out);
  std::string line;
  size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    ASSERT_LT(i, in.size());
    const Header& h = in[i].h;
    SCOPED_TRACE(line);
    std::istringstream f(line);
    std::string perms, owner, size, date, time;
    // A line holds permissions, owner, size (or major,minor), date and time, then the name and,
    // for links, the text after it.
    f >> perms >> owner >> size >> date >> time;
    std::string rest;
    std::getline(f, rest);
    rest = rest.substr(rest.find_first_not_of(' '));
    // Only the start is compared, since link lines go on past the name.
    EXPECT_EQ(rest.substr(0, h.name.size()), h.name);
    EXPECT_EQ(owner, fmt::format("{}/{}", h.uid, h.gid));
    char kind = perms[0];
    const std::map<char, char> kinds = {{kTypeDir, 'd'},  {kTypeReg, '-'},   {kTypeSymlink, 'l'}, {kTypeLink, 'h'},
                                        {kTypeChar, 'c'}, {kTypeBlock, 'b'}, {kTypeFifo, 'p'}};
    EXPECT_EQ(kind, kinds.at(h.typeflag));
    // Builds the rwx string from the mode bits, so 0777 gives rwxrwxrwx.
    auto bit = [&](int shift, char c) { return (h.mode >> shift) & 1 ? c : '-'; };
    std::string rwx = {bit(8, 'r'), bit(7, 'w'), bit(6, 'x'), bit(5, 'r'), bit(4, 'w'),
                       bit(3, 'x'), bit(2, 'r'), bit(1, 'w'), bit(0, 'x')};
    // Special bits replace an x position with s or t, or with S or T where x is unset: 04755 lists
    // as rwsr-xr-x, 02644 as rw-r-Sr-- and 01644 as rw-r--r-T.
    if (h.mode & 04000) rwx[2] = rwx[2] == 'x' ? 's' : 'S';
    if (h.mode & 02000) rwx[5] = rwx[5] == 'x' ? 's' : 'S';
    if (h.mode & 01000) rwx[8] = rwx[8] == 'x' ? 't' : 'T';
    EXPECT_EQ(perms.substr(1), rwx);
    if (h.typeflag == kTypeChar || h.typeflag == kTypeBlock) {
      // Device entries show major,minor in the size column, for example 1,3 for dev/null.
      EXPECT_EQ(size, fmt::format("{},{}", h.devmajor, h.devminor));
    } else if (h.typeflag == kTypeReg) {
      EXPECT_EQ(size, fmt::format("{}", h.size));
    }
    // 12:26:40 is 1600000000 mod 86400 = 44800 s; the zero time is midnight.
    EXPECT_EQ(time.substr(0, 8), h.mtime.sec == 0 ? "00:00:00" : "12:26:40");
  }
  EXPECT_EQ(i, in.size());
}

TEST(TarWriter, HugeSizeGoesIntoPaxRecord) {
  io::StringWriter out;
  Writer w(out);
  Header h = Make(kTypeReg, "huge", 0644);
  h.size = int64_t{1} << 36;  // beyond the 11 octal digits of ustar
  ASSERT_TRUE(w.WriteHeader(h));
  auto in = io::BytesReader::View(out.str());
  Reader r(*in);
  // Only the header was written: no data follows and the writer is never closed.
  auto back = r.Next();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->size, h.size);
  EXPECT_TRUE(back->has_pax_header);
  ASSERT_NE(back->PaxRecord("size"), nullptr);
  // The data is missing: reading on fails as a truncated archive.
  EXPECT_TRUE(Is(r.Next().error(), io::ErrUnexpectedEOF));
}

TEST(TarWriter, Errors) {
  io::StringWriter out;
  Writer w(out);
  Header h = Make(kTypeReg, "f", 0644, "abc");
  ASSERT_TRUE(w.WriteHeader(h));
  // 4 is more than the 3 bytes remaining, so the write is refused and writes nothing; the later
  // writes still total 3.
  EXPECT_TRUE(Is(w.Write("abcd").error(), ErrWriteTooLong));
  ASSERT_TRUE(w.Write("ab"));
  // One byte is still owed, so both WriteHeader and Close refuse, and the failed Close leaves the
  // writer open.
  EXPECT_TRUE(Is(w.WriteHeader(h).error(), ErrMissedData));
  EXPECT_TRUE(Is(w.Close().error(), ErrMissedData));
  // Completes the entry, so later headers are accepted again.
  ASSERT_TRUE(w.Write("c"));

  Header bad = Make(kTypeReg, "neg", 0644);
  bad.uid = -1;
  // No form can hold a negative id.
  EXPECT_TRUE(Is(w.WriteHeader(bad).error(), ErrFieldTooLong));
  bad = Make(kTypeReg, std::string("a\0b", 3), 0644);
  EXPECT_TRUE(Is(w.WriteHeader(bad).error(), ErrHeader));
  bad = Make(kTypeChar, "dev", 0644);
  // 1<<30 = 1073741824 exceeds the 8-byte device field, and device numbers have no PAX key.
  bad.devmajor = 1 << 30;
  EXPECT_TRUE(Is(w.WriteHeader(bad).error(), ErrFieldTooLong));

  // The refused headers wrote nothing, so Close succeeds, and the second Close does nothing.
  ASSERT_TRUE(w.Close());
  ASSERT_TRUE(w.Close());
  EXPECT_TRUE(Is(w.WriteHeader(h).error(), ErrWriteAfterClose));
}

TEST(TarReader, GlobalPaxRecordsApplyToLaterEntries) {
  io::StringWriter out;
  Writer w(out);
  // The 'g' entry is written like any other entry, with the formatted records as its data.
  std::string recs = internal::FormatPaxRecord("comment", "all") + internal::FormatPaxRecord("uname", "glob");
  Header g = Make(kTypeXGlobalHeader, "global", 0644, recs);
  ASSERT_TRUE(w.WriteHeader(g));
  ASSERT_TRUE(w.Write(recs));
  Header a = Make(kTypeReg, "a", 0644);
  ASSERT_TRUE(w.WriteHeader(a));
  a.name = "b";
  a.uname = "mine";
  // b sets its own uname, yet it reads back as glob.
  ASSERT_TRUE(w.WriteHeader(a));
  ASSERT_TRUE(w.Close());
  auto es = ReadArchive(out.str());
  ASSERT_EQ(es.size(), 2u);
  EXPECT_FALSE(es[0].h.has_pax_header);
  // A global header alone does not make an entry kPAX.
  EXPECT_EQ(es[0].h.format, Format::kUSTAR);
  EXPECT_EQ(es[0].h.uname, "glob");
  ASSERT_NE(es[0].h.PaxRecord("comment"), nullptr);
  ASSERT_NE(es[1].h.PaxRecord("comment"), nullptr);
  EXPECT_EQ(es[1].h.uname, "glob");  // the global record overrides the header field
}

// Extended headers from outside may hold very many records: they are read in
// linear time (80,000 took tens of seconds when each record searched those
// before it), and the global records, copied into every later entry, are
// bounded.
TEST(TarReader, ManyPaxRecordsAndTheGlobalBound) {
  std::string many;
  for (int i = 0; i < 80000; ++i) many += internal::FormatPaxRecord(fmt::format("k{}", i), "v");
  many += internal::FormatPaxRecord("k7", "last");
  // The records must stay within one extended header's cap.
  ASSERT_LT(many.size(), static_cast<size_t>(Reader::kMaxMetaSize));
  {
    io::StringWriter out;
    Writer w(out);
    ASSERT_TRUE(w.WriteHeader(Make(kTypeXHeader, "x", 0644, many)));
    ASSERT_TRUE(w.Write(many));
    ASSERT_TRUE(w.WriteHeader(Make(kTypeReg, "a", 0644)));
    ASSERT_TRUE(w.Close());
    auto es = ReadArchive(out.str());
    ASSERT_EQ(es.size(), 1u);
    // k7 appears twice, so there are 80000 distinct keys, and k7 holds its last value.
    EXPECT_EQ(es[0].h.pax_records.size(), 80000u);
    ASSERT_NE(es[0].h.PaxRecord("k7"), nullptr);
    EXPECT_EQ(*es[0].h.PaxRecord("k7"), "last");
  }
  {
    // Three global headers of 30,000 keys each: refused once past the bound.
    io::StringWriter out;
    Writer w(out);
    for (int g = 0; g < 3; ++g) {
      std::string recs;
      // The keys of each header alone (g0k0 to g0k29999) pass 65536 bytes, so Next fails before it
      // reaches a.
      for (int i = 0; i < 30000; ++i) recs += internal::FormatPaxRecord(fmt::format("g{}k{}", g, i), "v");
      ASSERT_TRUE(w.WriteHeader(Make(kTypeXGlobalHeader, "global", 0644, recs)));
      ASSERT_TRUE(w.Write(recs));
    }
    ASSERT_TRUE(w.WriteHeader(Make(kTypeReg, "a", 0644)));
    ASSERT_TRUE(w.Close());
    auto in = io::BytesReader::View(out.str());
    Reader r(*in);
    auto h = r.Next();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Message(), "tar: invalid header: global PAX records exceed the limit of 65536 bytes");
    EXPECT_TRUE(Is(h.error(), ErrHeader));
  }
}

// Several extended headers in front of one entry merge as one: a key keeps
// its first place and takes its last value. Many small headers are merged in
// linear time (16,000 one-record headers took seconds when each re-indexed
// the records before it), and together they are bounded like one header.
TEST(TarReader, ExtendedHeadersInARow) {
  auto archive = [](const std::vector<std::string>& headers) {
    io::StringWriter out;
    Writer w(out);
    for (const std::string& recs : headers) {
      EXPECT_TRUE(w.WriteHeader(Make(kTypeXHeader, "x", 0644, recs)));
      EXPECT_TRUE(w.Write(recs));
    }
    EXPECT_TRUE(w.WriteHeader(Make(kTypeReg, "short", 0644)));
    EXPECT_TRUE(w.Close());
    return out.Take();
  };
  using internal::FormatPaxRecord;
  {
    auto es = ReadArchive(archive({FormatPaxRecord("a", "1") + FormatPaxRecord("b", "2"),
                                   FormatPaxRecord("c", "3") + FormatPaxRecord("a", "4"),
                                   FormatPaxRecord("path", "from/pax")}));
    ASSERT_EQ(es.size(), 1u);
    // a stays first with its last value 4, c comes after b, and the path record replaces the name
    // "short".
    EXPECT_EQ(es[0].h.pax_records, (PaxRecords{{"a", "4"}, {"b", "2"}, {"c", "3"}, {"path", "from/pax"}}));
    EXPECT_EQ(es[0].h.name, "from/pax");
    EXPECT_TRUE(es[0].h.has_pax_header);
  }
  {
    std::vector<std::string> headers;
    for (int i = 0; i < 16000; ++i) headers.push_back(FormatPaxRecord(fmt::format("k{}", i), "v"));
    auto es = ReadArchive(archive(headers));
    ASSERT_EQ(es.size(), 1u);
    ASSERT_EQ(es[0].h.pax_records.size(), 16000u);
    // The order follows the first appearance of each key across the headers.
    EXPECT_EQ(es[0].h.pax_records.back().first, "k15999");
  }
  {
    // Two headers of 600 KiB each: each within the cap, together past it.
    std::string half;
    // Each record is over 100 bytes. The loop stops once half reaches 614400 bytes (600 KiB), so
    // two halves pass 1048576.
    for (int i = 0; half.size() < (600u << 10); ++i) {
      half += FormatPaxRecord(fmt::format("k{}", i), std::string(100, 'v'));
    }
    std::string two = archive({half, half});
    auto in = io::BytesReader::View(two);
    Reader r(*in);
    auto h = r.Next();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Message(), "tar: invalid header: PAX records of one entry exceed the limit of 1048576 bytes");
    EXPECT_TRUE(Is(h.error(), ErrHeader));
  }
}

// Global headers in a row: each merges into the records in force in time
// linear in its own size (8,000 one-record headers took seconds when each
// re-indexed and re-counted all of them), and the bound counts what is in
// force, a replaced value no longer.
TEST(TarReader, GlobalHeadersInARow) {
  auto archive = [](const std::vector<std::string>& globals) {
    io::StringWriter out;
    Writer w(out);
    for (const std::string& recs : globals) {
      EXPECT_TRUE(w.WriteHeader(Make(kTypeXGlobalHeader, "g", 0644, recs)));
      EXPECT_TRUE(w.Write(recs));
    }
    EXPECT_TRUE(w.WriteHeader(Make(kTypeReg, "a", 0644)));
    EXPECT_TRUE(w.Close());
    return out.Take();
  };
  using internal::FormatPaxRecord;
  {
    std::vector<std::string> globals;
    for (int i = 0; i < 6000; ++i) globals.push_back(FormatPaxRecord(fmt::format("k{}", i), "v"));
    // A later header sets k7 again, which changes its value in place: 6000 records, with k7 still
    // at index 7. The keys k0 to k5999 total 28890 bytes, which with 6000 values stays within
    // 65536.
    globals.push_back(FormatPaxRecord("k7", "last"));
    auto es = ReadArchive(archive(globals));
    ASSERT_EQ(es.size(), 1u);
    ASSERT_EQ(es[0].h.pax_records.size(), 6000u);
    EXPECT_EQ(es[0].h.pax_records[7], (std::pair<std::string, std::string>("k7", "last")));
  }
  {
    // Counted bytes: 60001 for a, then 6 once "small" replaces it, then 60007 with b, under 65536.
    // Had the replaced value stayed counted, the total would pass 120000.
    std::string big(60000, 'v');
    auto es =
        ReadArchive(archive({FormatPaxRecord("a", big), FormatPaxRecord("a", "small"), FormatPaxRecord("b", big)}));
    ASSERT_EQ(es.size(), 1u);
    EXPECT_EQ(es[0].h.pax_records, (PaxRecords{{"a", "small"}, {"b", big}}));
  }
  {
    std::vector<std::string> globals;
    // The keys k0 to k11999 total 60890 bytes; with 12000 one-byte values that makes 72890, past
    // 65536, so Next fails.
    for (int i = 0; i < 12000; ++i) globals.push_back(FormatPaxRecord(fmt::format("k{}", i), "v"));
    std::string all = archive(globals);
    auto in = io::BytesReader::View(all);
    Reader r(*in);
    auto h = r.Next();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Message(), "tar: invalid header: global PAX records exceed the limit of 65536 bytes");
  }
}

// A header with very many records of its own is written in linear time
// (80,000 took tens of seconds when each record searched those before it);
// a repeated key keeps its first place and its last value.
TEST(TarWriter, ManyPaxRecords) {
  // The name and mtime need no derived record, so the caller's records keep their indexes.
  Header h = Make(kTypeReg, "a", 0644);
  for (int i = 0; i < 80000; ++i) h.pax_records.emplace_back(fmt::format("k{}", i), "v");
  h.pax_records.emplace_back("k7", "last");
  auto es = ReadArchive(WriteArchive({{h, ""}}));
  ASSERT_EQ(es.size(), 1u);
  ASSERT_EQ(es[0].h.pax_records.size(), 80000u);
  EXPECT_EQ(es[0].h.pax_records[7], (std::pair<std::string, std::string>("k7", "last")));
  EXPECT_EQ(es[0].h.pax_records.back().first, "k79999");
}

// Archives written by GNU tar, in its own format and in pax.
TEST(TarReader, ReadsGnuTarArchives) {
  PW_SKIP_WITHOUT_LINUX_PEERS();
  TempDir dir;
  // The stored path is ./ plus 171 + 1 + 120 bytes, 294 in all. The 150-byte link target passes
  // the 100-byte field, and gid 3000000 does not fit the octal field. Each form must encode these
  // its own way, and the reader must restore them.
  std::string long_dir = std::string(80, 'd') + "/" + std::string(90, 'e');
  ASSERT_EQ(RunShell("mkdir -p " + ShellQuote(dir.Join("src/" + long_dir))).exit_code, 0);
  WriteFile(dir.Join("src/" + long_dir + "/" + std::string(120, 'f')), "content");
  std::string target = std::string(150, 't');
  ASSERT_EQ(RunShell("ln -s " + target + " " + ShellQuote(dir.Join("src/ln"))).exit_code, 0);
  for (std::string format : {"gnu", "pax"}) {
    SCOPED_TRACE(format);
    std::string archive = dir.Join(format + ".tar");
    auto r = RunShell("cd " + ShellQuote(dir.Join("src")) + " && tar --format=" + format +
                 " --owner=0 --group=3000000 --numeric-owner --sort=name -cf " + ShellQuote(archive) + " .");
    ASSERT_EQ(r.exit_code, 0);
    auto es = ReadArchive(ReadFile(archive));
    std::map<std::string, Entry> by_name;
    // Names are keyed as stored, with the ./ that GNU tar puts in front.
    for (auto& e : es) by_name[e.h.name] = e;
    ASSERT_TRUE(by_name.count("./" + long_dir + "/" + std::string(120, 'f'))) << es.size();
    const Entry& f = by_name["./" + long_dir + "/" + std::string(120, 'f')];
    EXPECT_EQ(f.data, "content");
    EXPECT_EQ(f.h.gid, 3000000);
    ASSERT_TRUE(by_name.count("./ln"));
    EXPECT_EQ(by_name["./ln"].h.linkname, target);
    EXPECT_EQ(by_name["./ln"].h.typeflag, kTypeSymlink);
    EXPECT_EQ(f.h.format, format == "gnu" ? Format::kGNU : Format::kPAX);
  }
}

// Corrupts one header of a small valid archive and checks the exact error.
TEST(TarReader, MalformedArchives) {
  // good holds one 512-byte header, 700 bytes of data padded to 1024 and two zero blocks: 2560
  // bytes.
  std::string body(700, 'q');
  Header h = Make(kTypeReg, "file", 0644, body);
  std::string good = WriteArchive({{h, body}});
  // Recomputes the checksum after a change, so that only the intended field is wrong.
  auto fix_checksum = [](std::string& a, size_t at) {
    internal::SetChecksum(internal::Block(a.data() + at, kBlockSize));
  };
  // A 300-byte name without a slash gives an 'x' header at 0, its one record from 512, and the
  // entry's header at 1024.
  std::string pax = WriteArchive({{Make(kTypeReg, std::string(300, 'p'), 0644), ""}});

  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::string message;
    bool on_next;  // the error comes from Next (else from reading data)
  };
  std::vector<Case> cases = {
      {"truncated header", [&] { return good.substr(0, 300); }, "unexpected EOF", true},
      {"truncated data", [&] { return good.substr(0, 900); }, "unexpected EOF", false},
      {"bad checksum",
       [&] {
         std::string a = good;
         // Changes a byte of the name and leaves the checksum as it was.
         a[3] = 'X';
         return a;
       },
       "tar: invalid header: checksum mismatch", true},
      {"size overflow",
       [&] {
         std::string a = good;
         // Offset 124 is the 12-byte size field. With 0x80 first, the field is a positive base-256
         // number of 88 one bits, too big for int64.
         std::memset(a.data() + 124, 0xff, 12);
         a[124] = static_cast<char>(0x80);
         fix_checksum(a, 0);
         return a;
       },
       "tar: invalid header: bad size field", true},
      {"negative size",
       [&] {
         std::string a = good;
         // All twelve bytes are 0xff: a base-256 value with its sign bit set.
         std::memset(a.data() + 124, 0xff, 12);
         fix_checksum(a, 0);
         return a;
       },
       "tar: invalid header: negative size", true},
      {"huge size, no data",
       [&] {
         std::string a = good.substr(0, 512);
         // 77777777777 octal is 8589934591 bytes. The header is valid, so the error comes only
         // when the missing data is read.
         std::memcpy(a.data() + 124, "77777777777", 11);
         fix_checksum(a, 0);
         return a;
       },
       "unexpected EOF", false},
      {"bad mode digits",
       [&] {
         std::string a = good;
         // Offset 101 lies in the mode field, and 9 is not an octal digit.
         a[101] = '9';
         fix_checksum(a, 0);
         return a;
       },
       "tar: invalid header: bad mode field", true},
      {"malformed PAX record",
       [&] {
         std::string a = pax;
         // The record is "310 path=" plus 300 bytes and a newline; its length becomes 990, past
         // the 310 bytes of data.
         a[512] = '9';  // the record's length now runs past the data
         a[513] = '9';
         return a;
       },
       "tar: invalid header: malformed PAX record", true},
      {"PAX header too large",
       [&] {
         std::string a = pax;
         // The 'x' header claims 07777777777 octal bytes, over kMaxMetaSize, so it is refused
         // before any of them is read.
         std::memcpy(a.data() + 124, "07777777777", 11);
         fix_checksum(a, 0);
         return a;
       },
       "tar: invalid header: metadata entry too large", true},
      {"extended header, then the end",
       [&] { return pax.substr(0, 1024) + std::string(1024, '\0'); },
       "tar: invalid header: metadata entry without a following entry", true},
      {"data after a zero block",
       [&] { return good.substr(0, 1536) + std::string(512, '\0') + good.substr(0, 512); },
       "tar: invalid header: data after end-of-archive block", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string a = c.make();
    auto in = io::BytesReader::View(a);
    Reader r(*in);
    Error err;
    bool from_next = false;
    // Bounded so that a case which never fails cannot loop.
    for (int i = 0; i < 10 && !err; ++i) {
      auto h = r.Next();
      if (!h) {
        err = h.error();
        from_next = true;
        break;
      }
      if (auto d = io::ReadAll(r); !d) err = d.error();
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(from_next, c.on_next);
    // The error sticks.
    EXPECT_EQ(r.Next().error().Message(), err.Message());
  }
}

TEST(TarReader, EndOfArchiveForms) {
  Header h = Make(kTypeReg, "f", 0644);
  std::string full = WriteArchive({{h, ""}});
  // The full 1536-byte archive (header and two zero blocks), then the same with one zero block,
  // with none, and empty: each reads without error, as one entry, or as none when empty.
  for (std::string a : {full, full.substr(0, 512), full.substr(0, 1024), std::string()}) {
    auto es = ReadArchive(a);
    EXPECT_EQ(es.size(), a.empty() ? 0u : 1u);
  }
}

}  // namespace
}  // namespace platform::tar
