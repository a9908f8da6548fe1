/*
 * Tests the Windows layer conversion and its pullability check against tar archives built in
 * memory or written to disk. Tar writes entries with a fixed mtime, Gzip compresses them,
 * MemoryLayer wraps the bytes as a layer that can be opened again and again, and ReadLayer reads a
 * layer back into headers and contents. The cases cover a layer already in the layout, which comes
 * back as the same object, and a plain layer, which is rewritten below Files with the security
 * descriptor record. They also cover empty input, names that climb out of the root, and errors
 * from opening, parsing and rewriting headers, which FailingLayer and SetHeaderChecksum produce.
 */
#include "quarrystack/windows/windows.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/tar/tar.h"
#include "quarrystack/compression/gzip.h"
#include "quarrystack/tarball/tarball.h"
#include "testsupport/common/common.h"
#include "testsupport/common/peers.h"
#include "testsupport/images/images.h"
#include "testsupport/tarcheck/tarcheck.h"

namespace quarrystack::windows {
namespace {

namespace io = platform::io;
namespace tar = platform::tar;
using platform::Result;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// One archive member: its header and the bytes written after it, empty for directories and links.
struct Entry {
  tar::Header h;
  std::string data;
};

// Every header gets the same mtime, so two archives built from equal entries are equal byte for
// byte; size defaults to zero, which fits directories, links and empty files.
tar::Header Hdr(char type, std::string name, int64_t mode, size_t size = 0) {
  tar::Header h;
  h.typeflag = type;
  h.name = std::move(name);
  h.mode = mode;
  h.size = static_cast<int64_t>(size);
  h.mtime = {1600000000, 0};
  return h;
}

// Data is written only when non-empty, and Close finishes the archive; failures are recorded as
// test failures instead of being returned.
std::string Tar(const std::vector<Entry>& es) {
  io::StringWriter out;
  tar::Writer w(out);
  for (const auto& e : es) {
    EXPECT_TRUE(w.WriteHeader(e.h));
    if (!e.data.empty()) {
      EXPECT_TRUE(w.Write(e.data));
    }
  }
  EXPECT_TRUE(w.Close());
  return out.Take();
}

std::string Gzip(std::string_view data) {
  io::StringWriter out;
  auto w = compression::gzip::NewWriter(out, 6);
  EXPECT_TRUE((*w)->Write(data));
  EXPECT_TRUE((*w)->Close());
  return out.Take();
}

// The opener keeps its own copy of tar and hands out a fresh reader on each opening, so the layer
// can be read more than once.
std::shared_ptr<image::Layer> MemoryLayer(std::string tar) {
  auto l = quarrystack::tarball::LayerFromOpener([tar]() -> Result<std::unique_ptr<io::ReadCloser>> {
    return std::unique_ptr<io::ReadCloser>(std::make_unique<io::BytesReader>(tar));
  });
  EXPECT_TRUE(l) << l.error().Message();
  return *l;
}

// Reads entries until the reader reports ErrEOF; any other error also ends the loop, as a test
// failure. ReadAll on the tar reader yields only the current entry's bytes.
std::vector<Entry> ReadLayer(image::Layer& l) {
  auto rc = l.Uncompressed();
  EXPECT_TRUE(rc);
  tar::Reader r(**rc);
  std::vector<Entry> out;
  for (;;) {
    auto h = r.Next();
    if (!h) {
      EXPECT_TRUE(platform::Is(h.error(), io::ErrEOF)) << h.error().Message();
      break;
    }
    out.push_back({*h, *io::ReadAll(r)});
  }
  EXPECT_TRUE((*rc)->Close());
  return out;
}

// The archive the project build writes for a Windows package.
std::string ProjectArchive() {
  // The record forces a PAX extended header, which is also the only place a tar header can carry
  // the nanosecond part of the mtime.
  auto sd = [](tar::Header h) {
    h.SetPaxRecord(kSecurityDescriptorRecord, std::string(kUserOwnerAndGroupSID));
    h.mtime.nsec = 123456789;
    return h;
  };
  tar::Header files = Hdr(tar::kTypeDir, "Files", 0555);
  tar::Header hives = Hdr(tar::kTypeDir, "Hives", 0555);
  // Files and Hives get no record and a zero mtime, so they stay plain ustar entries; that is why
  // the check answers false for this archive.
  files.mtime = hives.mtime = {};
  return Gzip(Tar({{files, ""},
                   {hives, ""},
                   {sd(Hdr(tar::kTypeDir, "Files/UE", 0777)), ""},
                   {sd(Hdr(tar::kTypeReg, "Files/UE/Game.exe", 0666, 2)), "MZ"}}));
}

// Windows converts this archive, but the conversion stops at the first entry below Files/ and
// returns the original layer, so the compressed bytes read back are the file's own.
TEST(Windows, ProjectArchiveComesBackByteForByte) {
  TempDir dir;
  std::string archive = ProjectArchive();
  WriteFile(dir.Join("project.tar.gz"), archive);
  auto l = quarrystack::tarball::LayerFromFile(dir.Join("project.tar.gz"));
  ASSERT_TRUE(l);
  // Its "Files" entry is plain ustar, so the test says no ...
  auto pullable = CheckLayerWindowsPullable(**l);
  ASSERT_TRUE(pullable);
  EXPECT_FALSE(*pullable);
  // ... and the conversion gives the layer back on meeting "Files/UE".
  auto w = Windows(*l);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(*w, *l);
  auto rc = (*w)->Compressed();
  EXPECT_EQ(*io::ReadAll(**rc), archive);
}

TEST(Windows, FilesEntryWithItsOwnExtendedHeaderPasses) {
  tar::Header files = Hdr(tar::kTypeDir, "Files", 0555);
  files.SetPaxRecord(kSecurityDescriptorRecord, std::string(kUserOwnerAndGroupSID));
  // The archive holds three 512-byte blocks before its end marker: the extended header, its one
  // block of records and the Files header. Only those 1536 bytes are kept, and a block of 'x'
  // replaces the end marker, which would fail if read as a header.
  std::string good = Tar({{files, ""}});
  // Whatever follows the entry is never read.
  std::string t = good.substr(0, 1536) + std::string(512, 'x');
  auto l = MemoryLayer(t);
  EXPECT_EQ(*CheckLayerWindowsPullable(*l), true);
  EXPECT_EQ(*Windows(l), l);

  // The same entry in the wrong mode, or without its own header, fails the
  // test.
  for (auto [mode, with_record] : {std::pair{0755, true}, std::pair{0555, false}}) {
    // The first pair has the record but mode 0755; the second has mode 0555 but no extended
    // header.
    tar::Header h = Hdr(tar::kTypeDir, "Files", mode);
    if (with_record) h.SetPaxRecord(kSecurityDescriptorRecord, "x");
    EXPECT_EQ(*CheckLayerWindowsPullable(*MemoryLayer(Tar({{h, ""}}))), false);
  }
}

TEST(Windows, PlainLayerIsConverted) {
  // Skipped without Linux peers, since the last check runs Python's tarfile.
  PW_SKIP_WITHOUT_LINUX_PEERS();
  tar::Header run = Hdr(tar::kTypeReg, "app/run.exe", 0751, 5);
  run.mtime = {1600000000, 500000000};
  run.uid = 7;
  run.SetPaxRecord("LIBARCHIVE.xattr.user.k", "dg==");
  tar::Header link = Hdr(tar::kTypeSymlink, "app/link", 0777);
  link.linkname = "run.exe";
  // A directory named with a trailing slash, a file with a half-second mtime, a uid and an extra
  // PAX record, and a symlink: each must come through the rewrite with only its name changed.
  auto l = MemoryLayer(Tar({{Hdr(tar::kTypeDir, "app/", 0755), ""}, {run, "hello"}, {link, ""}}));
  auto w = Windows(l);
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_NE(*w, l);
  EXPECT_EQ(*(*w)->MediaType(), image::kDockerGzipLayer);

  auto es = ReadLayer(**w);
  ASSERT_EQ(es.size(), 5u);
  std::vector<std::string> names;
  for (const auto& e : es) names.push_back(e.h.name);
  // The two new directories come first; app/ loses its trailing slash, and each name gains the
  // Files/ prefix.
  EXPECT_EQ(names, (std::vector<std::string>{"Files", "Hives", "Files/app", "Files/app/run.exe", "Files/app/link"}));
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(es[i].h.mode, 0555);
    EXPECT_FALSE(es[i].h.has_pax_header);
  }
  // Every moved entry carries the descriptor record with exactly this value.
  for (size_t i = 2; i < es.size(); ++i) {
    ASSERT_NE(es[i].h.PaxRecord(kSecurityDescriptorRecord), nullptr) << es[i].h.name;
    EXPECT_EQ(*es[i].h.PaxRecord(kSecurityDescriptorRecord), kUserOwnerAndGroupSID);
  }
  // es[3] is run.exe: its contents, mode, uid, sub-second mtime and the foreign xattr record all
  // carry over.
  const auto& f = es[3];
  EXPECT_EQ(f.data, "hello");
  EXPECT_EQ(f.h.mode, 0751);
  EXPECT_EQ(f.h.uid, 7);
  EXPECT_EQ(f.h.mtime, run.mtime);
  ASSERT_NE(f.h.PaxRecord("LIBARCHIVE.xattr.user.k"), nullptr);
  EXPECT_EQ(es[4].h.linkname, "run.exe");

  // Each opening compresses anew, to the same bytes.
  auto a = (*w)->Compressed();
  // Each opening compresses the archive again, so the test compares two independent outputs.
  auto b = (*w)->Compressed();
  std::string blob = *io::ReadAll(**a);
  EXPECT_EQ(blob, *io::ReadAll(**b));
  // The digest matches the SHA-256 of one compressed output; this holds only because every opening
  // gives the same bytes.
  EXPECT_EQ(*(*w)->Digest(), testsupport::images::Sha256Of(blob));

  // Python's tarfile sees the same layout.
  TempDir dir;
  WriteFile(dir.Join("w.tar.gz"), blob);
  auto list = testsupport::tarcheck::List(dir.Join("w.tar.gz"));
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0]["own_pax"], false);
  EXPECT_EQ(list[3]["pax_headers"]["MSWINDOWS.rawsd"], kUserOwnerAndGroupSID);
}

// The entries before Files/x are not below Files/, yet reaching Files/x is enough for the layer to
// be given back as it is.
TEST(Windows, LayerThatReachesFilesLaterIsGivenBack) {
  auto l = MemoryLayer(Tar({{Hdr(tar::kTypeDir, "a", 0755), ""},
                            {Hdr(tar::kTypeDir, "b", 0755), ""},
                            {Hdr(tar::kTypeReg, "Files/x", 0644), ""}}));
  EXPECT_EQ(*Windows(l), l);
}

TEST(Windows, EmptyLayerGetsOnlyFilesAndHives) {
  // 1024 zero bytes are two zero blocks: an end-of-archive marker with no entries before it.
  auto l = MemoryLayer(std::string(1024, '\0'));
  auto w = Windows(l);
  ASSERT_TRUE(w) << w.error().Message();
  auto es = ReadLayer(**w);
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].h.name, "Files");
  EXPECT_EQ(es[1].h.name, "Hives");
}

TEST(Windows, NamesCannotClimbOutOfFiles) {
  // Each name is cleaned to stay below Files: a leading / or ../ is dropped, and .. cannot climb
  // above the root, so ./a/../../../b becomes b.
  auto l = MemoryLayer(Tar({{Hdr(tar::kTypeReg, "../Hives/SYSTEM", 0644), ""},
                            {Hdr(tar::kTypeReg, "./a/../../../b", 0644), ""},
                            {Hdr(tar::kTypeReg, "/abs", 0644), ""}}));
  auto es = ReadLayer(**Windows(l));
  ASSERT_EQ(es.size(), 5u);
  EXPECT_EQ(es[2].h.name, "Files/Hives/SYSTEM");
  EXPECT_EQ(es[3].h.name, "Files/b");
  EXPECT_EQ(es[4].h.name, "Files/abs");
}

// Serves the given bytes, or fails with the given error, from Uncompressed; Compressed returns the
// same uncompressed stream, and digests and size are default values.
class FailingLayer final : public image::Layer {
 public:
  explicit FailingLayer(Result<std::string> tar) : tar_(std::move(tar)) {}
  Result<image::Hash> Digest() override { return image::Hash{}; }
  Result<image::Hash> DiffID() override { return image::Hash{}; }
  Result<std::unique_ptr<io::ReadCloser>> Compressed() override { return Uncompressed(); }
  Result<std::unique_ptr<io::ReadCloser>> Uncompressed() override {
    if (!tar_) return platform::Unexpected(tar_.error());
    return std::unique_ptr<io::ReadCloser>(std::make_unique<io::BytesReader>(*tar_));
  }
  Result<int64_t> Size() override { return 0; }
  Result<image::MediaType> MediaType() override { return std::string(image::kDockerGzipLayer); }

 private:
  Result<std::string> tar_;
};

// Gives the 512-byte header at h a valid checksum: the sum of its bytes,
// the checksum field counted as blanks, as six octal digits, NUL, blank.
void SetHeaderChecksum(char* h) {
  constexpr int kChksumOffset = 148;
  std::memset(h + kChksumOffset, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < tar::kBlockSize; ++i) sum += static_cast<unsigned char>(h[i]);
  // Six octal digits are written from the last one backward, three bits at a time; a sum of 4660
  // (0x1234) gives 011064.
  for (int i = 5; i >= 0; --i, sum >>= 3) h[kChksumOffset + i] = static_cast<char>('0' + (sum & 7));
  h[kChksumOffset + 6] = '\0';
  h[kChksumOffset + 7] = ' ';
}

TEST(Windows, Errors) {
  std::string ok = Tar({{Hdr(tar::kTypeReg, "f", 0644), ""}});
  std::string bad_sum = ok;
  // Changing the first name byte without recomputing the checksum makes the header fail to parse.
  bad_sum[0] = 'g';
  // A uid of -1 in base-256: readable, but no tar form writes it.
  std::string neg_uid = ok;
  // Offset 108 is the eight-byte uid field; the checksum is recomputed afterwards so that the
  // header still parses.
  std::memset(neg_uid.data() + 108, 0xff, 8);
  SetHeaderChecksum(neg_uid.data());
  platform::Error boom = platform::Error::New("boom");

  struct Case {
    const char* name;
    Result<std::string> tar;
    // An empty string means the check is expected to succeed.
    std::string check;  // error of CheckLayerWindowsPullable, "" for none
    std::string convert;
  };
  // The negative uid passes the check, which only reads headers, but the conversion fails once it
  // writes the header again.
  std::vector<Case> cases = {
      {"cannot open", platform::Unexpected(boom), "getting layer: boom", "getting layer: boom"},
      {"bad checksum", bad_sum, "reading layer: tar: invalid header: checksum mismatch",
       "reading layer: tar: invalid header: checksum mismatch"},
      {"unwritable header", neg_uid, "", "writing tar header: tar: header field too long: uid"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = std::make_shared<FailingLayer>(c.tar);
    auto check = CheckLayerWindowsPullable(*l);
    EXPECT_EQ(check ? std::string() : check.error().Message(), c.check);
    auto w = CreateWindowsLayerFromTarball(l);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), c.convert);
    auto whole = Windows(l);
    ASSERT_FALSE(whole);
    // Windows reports the check's error when the check fails, and otherwise the conversion's.
    EXPECT_EQ(whole.error().Message(), c.check.empty() ? c.convert : c.check);
  }
  // The wrapping keeps the original error, so platform::Is still finds boom beneath the
  // getting-layer prefix.
  auto w = Windows(std::make_shared<FailingLayer>(platform::Unexpected(boom)));
  EXPECT_TRUE(platform::Is(w.error(), boom));
}

}  // namespace
}  // namespace quarrystack::windows
