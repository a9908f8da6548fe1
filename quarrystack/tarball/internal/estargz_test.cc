/*
 * Tests BuildEstargz and ConvertToEstargz on archives built in memory. The main test finds the TOC
 * through the footer's hex offset and inflates single members at the offsets the TOC records. It
 * checks that each member begins with its chunk's bytes and digest, then checks the blob against
 * gzip, a tar lister and a DiffID recomputed from gzip output. The other tests check that the
 * source is closed both on success and on a bad header, and that an empty archive still gets the
 * landmark and TOC.
 */
#include "quarrystack/tarball/internal/estargz.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "platform/tar/tar.h"
#include "testsupport/common/common.h"
#include "testsupport/common/peers.h"
#include "testsupport/images/images.h"
#include "testsupport/tarcheck/tarcheck.h"

namespace quarrystack::tarball::internal {
namespace {

namespace io = platform::io;
namespace tar = platform::tar;
using testsupport::RunShell;
using testsupport::ShellQuote;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::images::Sha256Of;

// Inflates exactly one gzip member starting at `off`.
std::string InflateMember(std::string_view blob, size_t off) {
  z_stream zs{};
  // 15+16 selects gzip decoding with a 32 KiB window, and inflate stops at the end of the first
  // member instead of reading on.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(blob.data() + off));
  zs.avail_in = static_cast<uInt>(blob.size() - off);
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END) << "member at " << off;
  inflateEnd(&zs);
  return out;
}

struct File {
  tar::Header h;
  std::string data;
};

std::string MakeTar(const std::vector<File>& files) {
  io::StringWriter out;
  tar::Writer w(out);
  for (const auto& f : files) {
    EXPECT_TRUE(w.WriteHeader(f.h));
    if (!f.data.empty()) {
      EXPECT_TRUE(w.Write(f.data));
    }
  }
  EXPECT_TRUE(w.Close());
  return out.Take();
}

std::vector<File> Sample() {
  auto hdr = [](char type, std::string name, std::string_view data = {}) {
    tar::Header h;
    h.typeflag = type;
    h.name = std::move(name);
    h.mode = type == tar::kTypeDir ? 0755 : 0644;
    h.size = static_cast<int64_t>(data.size());
    h.mtime = {1600000000, 0};
    h.uid = 1000;
    h.gid = 1000;
    return h;
  };
  std::string big;
  // At 2500 bytes, a 1000-byte chunk size splits big.bin into 1000, 1000 and 500 bytes.
  for (int i = 0; i < 2500; ++i) big += static_cast<char>('a' + i % 26);
  // Names keep the "./" prefix that the converter strips; the TOC checks drop those two characters
  // to match.
  std::vector<File> fs = {
      {hdr(tar::kTypeDir, "./app/"), ""},
      {hdr(tar::kTypeReg, "./app/run.sh", "#!/bin/sh\necho hi\n"), "#!/bin/sh\necho hi\n"},
      {hdr(tar::kTypeReg, "./app/empty"), ""},
      {hdr(tar::kTypeReg, "./app/big.bin", big), big},
      {hdr(tar::kTypeSymlink, "./app/link"), ""},
  };
  fs.back().h.linkname = "run.sh";
  return fs;
}

TEST(Estargz, BlobIsSeekableAndValid) {
  PW_SKIP_WITHOUT_LINUX_PEERS();
  auto files = Sample();
  std::string src = MakeTar(files);
  io::BytesReader in(src);
  // Level 1 and 1000-byte chunks keep the blob small while splitting big.bin into several chunks.
  auto blob = BuildEstargz(in, {.compression_level = 1, .chunk_size = 1000});
  ASSERT_TRUE(blob) << blob.error().Message();
  auto bytes = io::ReadAll(**blob);
  ASSERT_TRUE(bytes);
  const std::string& b = *bytes;
  EXPECT_EQ(static_cast<int64_t>(b.size()), (*blob)->Size());

  // Footer: an empty gzip member whose extra field points at the TOC member.
  ASSERT_GT(b.size(), kFooterSize);
  std::string footer = b.substr(b.size() - kFooterSize);
  EXPECT_EQ(footer.substr(0, 4), std::string("\x1f\x8b\x08\x04", 4));
  EXPECT_EQ(footer.substr(10, 6), std::string("\x1a\x00SG\x16\x00", 6));
  EXPECT_EQ(footer.substr(32, 6), "STARGZ");
  // Bytes 16 to 31 of the footer hold the TOC member's offset in hex.
  size_t toc_off = std::stoull(footer.substr(16, 16), nullptr, 16);
  EXPECT_EQ(InflateMember(b, b.size() - kFooterSize), "");

  // The TOC member: the tar header of stargz.index.json, then the JSON.
  std::string toc_tar = InflateMember(b, toc_off);
  auto toc_in = io::BytesReader::View(toc_tar);
  tar::Reader tr(*toc_in);
  auto th = tr.Next();
  ASSERT_TRUE(th);
  EXPECT_EQ(th->name, kTOCTarName);
  std::string json = *io::ReadAll(tr);
  EXPECT_EQ((*blob)->TOCDigest(), Sha256Of(json).String());
  EXPECT_TRUE(platform::Is(tr.Next().error(), io::ErrEOF));  // the archive ends there
  auto toc = nlohmann::json::parse(json);
  EXPECT_EQ(toc["version"], 1);

  // Every entry with an offset starts its own member, which begins with the
  // chunk's bytes.
  std::map<std::string, std::string> content = {{std::string(kNoPrefetchLandmark), "\x0f"}};
  for (const auto& f : files) content[f.h.name.substr(2)] = f.data;
  std::vector<std::string> names, types;
  int offsets = 0;
  for (const auto& e : toc["entries"]) {
    names.push_back(e["name"]);
    types.push_back(e["type"]);
    if (!e.contains("offset")) continue;
    ++offsets;
    std::string whole = content.at(e["name"]);
    size_t coff = e.value("chunkOffset", 0);
    size_t csize = e.value("chunkSize", 0);
    // A missing chunkSize means the chunk runs to the file's end: for big.bin's last entry that is
    // 2500 - 2000 = 500 bytes.
    if (csize == 0) csize = whole.size() - coff;
    std::string chunk = whole.substr(coff, csize);
    std::string member = InflateMember(b, e["offset"].get<size_t>());
    SCOPED_TRACE(e.dump());
    // Only a prefix is compared, because a chunk's member can also hold the tar headers written
    // after it until the next member starts.
    EXPECT_EQ(member.substr(0, chunk.size()), chunk);
    EXPECT_EQ(e["chunkDigest"], Sha256Of(chunk).String());
    if (e["type"] == "reg") {
      EXPECT_EQ(e["digest"], Sha256Of(whole).String());
    }
  }
  EXPECT_EQ(offsets, 5);  // landmark, run.sh, big.bin in three chunks
  EXPECT_EQ(names, (std::vector<std::string>{".no.prefetch.landmark", "app/", "app/run.sh", "app/empty", "app/big.bin",
                                             "app/big.bin", "app/big.bin", "app/link"}));
  EXPECT_EQ(types,
            (std::vector<std::string>{"reg", "dir", "reg", "reg", "reg", "chunk", "chunk", "symlink"}));
  // Entry 4 is big.bin's first chunk, which keeps the file's size and digest along with its own
  // chunkSize.
  const auto& big = toc["entries"][4];
  EXPECT_EQ(big["size"], 2500);
  EXPECT_EQ(big["chunkSize"], 1000);
  EXPECT_EQ(toc["entries"][6]["chunkOffset"], 2000);
  EXPECT_FALSE(toc["entries"][6].contains("chunkSize"));  // the last chunk
  EXPECT_EQ(toc["entries"][7]["linkName"], "run.sh");
  EXPECT_EQ(toc["entries"][2]["modtime"], "2020-09-13T12:26:40Z");
  EXPECT_EQ(toc["entries"][2]["uid"], 1000);

  // Outside readers: gzip accepts the blob, the DiffID is the digest of its
  // decompressed content, and tarfile lists every entry with the TOC last.
  TempDir dir;
  WriteFile(dir.Join("blob"), b);
  EXPECT_EQ(RunShell("gzip -t " + ShellQuote(dir.Join("blob"))).exit_code, 0);
  auto gunzip = RunShell("gzip -dc " + ShellQuote(dir.Join("blob")));
  ASSERT_EQ(gunzip.exit_code, 0);
  // DiffID hashes the uncompressed tar as written, so it matches the hash of gzip -dc's output.
  EXPECT_EQ((*blob)->DiffID(), Sha256Of(gunzip.out).String());
  auto list = testsupport::tarcheck::List(dir.Join("blob"));
  ASSERT_TRUE(list.is_array());
  // There are two extra entries, the landmark first and the TOC last, which puts big.bin at index
  // 4.
  ASSERT_EQ(list.size(), files.size() + 2);
  EXPECT_EQ(list.front()["name"], ".no.prefetch.landmark");
  EXPECT_EQ(list.back()["name"], "stargz.index.json");
  EXPECT_EQ(list[4]["size"], 2500);
}

TEST(Estargz, ReadCloserClosesSourceAndParsesDigest) {
  struct Src : io::ReadCloser {
    io::BytesReader r;
    bool* closed;
    Src(std::string d, bool* c) : r(std::move(d)), closed(c) {}
    platform::Result<size_t> Read(std::span<char> b) override { return r.Read(b); }
    platform::Status Close() override {
      *closed = true;
      return platform::Ok();
    }
  };
  bool closed = false;
  // Empty options mean the codec's default level and 4 MiB chunks.
  auto conv = ConvertToEstargz(std::make_unique<Src>(MakeTar(Sample()), &closed), {});
  ASSERT_TRUE(conv) << conv.error().Message();
  EXPECT_TRUE(closed);
  EXPECT_EQ(conv->toc_digest.String(), conv->blob->TOCDigest());

  closed = false;
  // 512 bytes of 'x' make one header with a bad checksum; the reader's error comes back unchanged
  // and the source is still closed.
  auto bad = ConvertToEstargz(std::make_unique<Src>(std::string(512, 'x'), &closed), {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(closed);
  EXPECT_EQ(bad.error().Message(), "tar: invalid header: checksum mismatch");
}

TEST(Estargz, EmptyArchiveStillHasLandmarkAndTOC) {
  PW_SKIP_WITHOUT_LINUX_PEERS();
  // 1024 zero bytes are the tar end-of-archive marker alone, so the input has no entries.
  io::BytesReader in(std::string(1024, '\0'));
  auto blob = BuildEstargz(in, {});
  ASSERT_TRUE(blob);
  TempDir dir;
  WriteFile(dir.Join("blob"), *io::ReadAll(**blob));
  auto list = testsupport::tarcheck::List(dir.Join("blob"));
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], ".no.prefetch.landmark");
  EXPECT_EQ(list[1]["name"], "stargz.index.json");
}

}  // namespace
}  // namespace quarrystack::tarball::internal
