/*
 * Tests archive layers against files in a temporary directory: a generated tar, plus gzip and zstd
 * copies made by the system tools. Expected digests come from sha256sum run in a shell. The
 * fixture sends the library's warning log into a buffer, so each test can assert exactly which
 * warnings were logged. Each test builds a layer from a path or an opener and compares its digest,
 * DiffID, size, media type, descriptor and streams with what the tools report.
 */
#include "quarrystack/tarball/tarball.h"

#include <gtest/gtest.h>


#include "platform/fs/fs.h"
#include "platform/tar/tar.h"
#include "quarrystack/logs/logs.h"
#include "quarrystack/partial/partial.h"
#include "testsupport/common/common.h"
#include "testsupport/common/peers.h"
#include "testsupport/tarcheck/tarcheck.h"

namespace quarrystack::tarball {
namespace {

namespace io = platform::io;
namespace tar = platform::tar;
using platform::Result;
using testsupport::ReadFile;
using testsupport::RunShell;
using testsupport::ShellQuote;
using testsupport::TempDir;
using testsupport::WriteFile;

// The first 64 characters of sha256sum's output are the hex digest. Prefixing "sha256:" gives the
// Hash::String form, so the results compare as plain strings.
std::string Sha256Sum(const std::string& shell_producer) {
  auto r = RunShell(shell_producer + " | sha256sum");
  EXPECT_EQ(r.exit_code, 0);
  return "sha256:" + r.out.substr(0, 64);
}

// Builds twenty entries of different sizes; entry i holds 1000*i+7 copies of one letter. For
// example, dir/file0 is 7 bytes of 'a' and dir/file19 is 19007 bytes of 't'.
std::string SampleTar() {
  io::StringWriter out;
  tar::Writer w(out);
  for (int i = 0; i < 20; ++i) {
    tar::Header h;
    h.name = fmt::format("dir/file{}", i);
    h.mode = 0644;
    std::string data(1000 * i + 7, static_cast<char>('a' + i));
    h.size = static_cast<int64_t>(data.size());
    EXPECT_TRUE(w.WriteHeader(h));
    EXPECT_TRUE(w.Write(data));
  }
  EXPECT_TRUE(w.Close());
  return out.Take();
}

// Any failure fails the test and yields an empty string instead of partial data. The stream is
// closed after a full read.
std::string ReadStream(Result<std::unique_ptr<io::ReadCloser>> rc) {
  EXPECT_TRUE(rc) << rc.error().Message();
  if (!rc) return "";
  auto data = io::ReadAll(**rc);
  EXPECT_TRUE(data) << data.error().Message();
  EXPECT_TRUE((*rc)->Close());
  return data ? *data : "";
}

// Captures the library's warnings for the life of the fixture.
class TarballTest : public ::testing::Test {
 protected:
  // gzip -k keeps layer.tar beside layer.tar.gz, and zstd keeps its input while writing
  // layer.tar.zst, so all three files exist for every test.
  void SetUp() override {
    PW_SKIP_WITHOUT_LINUX_PEERS();  // the gzip and zstd tools make the fixture's files
    logs::Warn().SetOutput(&warnings_);
    WriteFile(dir_.Join("layer.tar"), SampleTar());
    ASSERT_EQ(RunShell("cd " + ShellQuote(dir_.path()) + " && gzip -k layer.tar && zstd -q layer.tar").exit_code, 0);
  }
  // Detaches the buffer before warnings_ is destroyed along with the fixture.
  void TearDown() override {
    logs::Warn().SetOutput(nullptr);
  }
  std::string Path(const char* name) { return dir_.Join(name); }

  TempDir dir_;
  io::StringWriter warnings_;
};

// A gzip source keeps its bytes, so the digest is that of the file and the DiffID that of its
// decompression. Empty annotations show the eStargz form is off. No warning is expected because
// the default media type is the gzip one.
TEST_F(TarballTest, GzipFileIsServedAsItIs) {
  auto l = LayerFromFile(Path("layer.tar.gz"));
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ((*l)->Digest()->String(), Sha256Sum("cat " + ShellQuote(Path("layer.tar.gz"))));
  EXPECT_EQ((*l)->DiffID()->String(), Sha256Sum("gunzip -c " + ShellQuote(Path("layer.tar.gz"))));
  EXPECT_EQ(*(*l)->Size(), static_cast<int64_t>(ReadFile(Path("layer.tar.gz")).size()));
  EXPECT_EQ(*(*l)->MediaType(), image::kDockerGzipLayer);
  EXPECT_EQ(ReadStream((*l)->Compressed()), ReadFile(Path("layer.tar.gz")));
  EXPECT_EQ(ReadStream((*l)->Uncompressed()), ReadFile(Path("layer.tar")));
  auto d = partial::Descriptor(**l);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->digest, *(*l)->Digest());
  EXPECT_EQ(d->size, *(*l)->Size());
  EXPECT_EQ(d->media_type, image::kDockerGzipLayer);
  EXPECT_TRUE(d->annotations.empty());
  EXPECT_EQ(warnings_.str(), "");
}

// A broken upload goes on from an offset: the blob from there, a file by
// seeking, a blob compressed here by compressing again and dropping the
// start; an offset beyond the end fails.
TEST_F(TarballTest, CompressedBlobReadsFromAnOffset) {
  for (const char* name : {"layer.tar.gz", "layer.tar"}) {
    SCOPED_TRACE(name);
    auto l = LayerFromFile(Path(name));
    ASSERT_TRUE(l) << l.error().Message();
    // Both the gzip file and the plain tar must be seekable layers. Offset whole.size() must yield
    // an empty stream.
    auto* seekable = dynamic_cast<image::SeekableLayer*>(l->get());
    ASSERT_NE(seekable, nullptr);
    const std::string whole = ReadStream((*l)->Compressed());
    for (size_t offset : {size_t{0}, size_t{1}, whole.size() / 2, whole.size()}) {
      EXPECT_EQ(ReadStream(seekable->CompressedFrom(static_cast<int64_t>(offset))), whole.substr(offset));
    }
    auto beyond = image::CompressedFrom(**l, static_cast<int64_t>(whole.size()) + 1);
    // One byte past the end fails with a message for the plain tar. For the gzip file the call may
    // succeed, and the stream is then only closed.
    if (std::string(name) == "layer.tar") {
      ASSERT_FALSE(beyond);
      EXPECT_EQ(beyond.error().Message(), fmt::format("blob ends before offset {}", whole.size() + 1));
    } else if (beyond) {
      (*beyond)->Close().IgnoreError();  // a file seeks beyond its end and reads nothing
    }
  }
}

// Every Compressed() call compresses the plain tar again, while the digest and size are computed
// once when the layer is made. The two streams must therefore be byte-identical for those values
// to describe what is served.
TEST_F(TarballTest, PlainTarIsCompressedTheSameEveryTime) {
  auto l = LayerFromFile(Path("layer.tar"));
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ((*l)->DiffID()->String(), Sha256Sum("cat " + ShellQuote(Path("layer.tar"))));
  std::string first = ReadStream((*l)->Compressed());
  std::string second = ReadStream((*l)->Compressed());
  EXPECT_EQ(first, second);
  EXPECT_EQ(*(*l)->Size(), static_cast<int64_t>(first.size()));
  WriteFile(Path("blob"), first);
  EXPECT_EQ((*l)->Digest()->String(), Sha256Sum("cat " + ShellQuote(Path("blob"))));
  // gzip data that decompresses to the source.
  EXPECT_EQ(Sha256Sum("gunzip -c " + ShellQuote(Path("blob"))), (*l)->DiffID()->String());
  EXPECT_EQ(ReadStream((*l)->Uncompressed()), ReadFile(Path("layer.tar")));
}

// The zstd bytes pass through unchanged, and the DiffID is that of the original tar. No warning is
// expected although the media type names gzip. This fits the next test, where the media type is
// checked against the compression option (gzip by default) rather than the detected format.
TEST_F(TarballTest, ZstdFileKeepsItsBytesAndGzipMediaType) {
  auto l = LayerFromFile(Path("layer.tar.zst"));
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(ReadStream((*l)->Compressed()), ReadFile(Path("layer.tar.zst")));
  EXPECT_EQ((*l)->DiffID()->String(), Sha256Sum("cat " + ShellQuote(Path("layer.tar"))));
  EXPECT_EQ(*(*l)->MediaType(), image::kDockerGzipLayer);
  EXPECT_EQ(warnings_.str(), "");
}

// A plain source with the default gzip option but a zstd media type. The layer keeps the given
// media type and logs exactly one warning line.
TEST_F(TarballTest, MediaTypeMismatchOnlyWarns) {
  auto l = LayerFromFile(Path("layer.tar"), {.media_type = image::kOCIZstdLayer});
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(*(*l)->MediaType(), image::kOCIZstdLayer);
  EXPECT_EQ(warnings_.str(),
            "Unexpected mediaType (application/vnd.oci.image.layer.v1.tar+zstd) for selected compression in gzip in "
            "LayerFromOpener().\n");

  // An option that picks zstd is checked against the zstd type, and governs
  // the compression of a plain source.
  warnings_.Take();
  auto z = LayerFromFile(Path("layer.tar"),
                         {.media_type = image::kOCIZstdLayer, .compression = compression::Compression::kZstd});
  ASSERT_TRUE(z);
  EXPECT_EQ(warnings_.str(), "");
  // These four bytes begin every zstd frame, showing that the plain source was compressed with
  // zstd.
  EXPECT_EQ(ReadStream((*z)->Compressed()).substr(0, 4), "\x28\xb5\x2f\xfd");
}

TEST_F(TarballTest, EstargzOnlyWhenSwitchIsExactlyOne) {
  PW_SKIP_WITHOUT_LINUX_PEERS();
  for (const char* value : {"true", "0", "1"}) {
    SCOPED_TRACE(value);
    // Answers only for kEstargzEnv, so the process environment cannot sway the result. The values
    // "true" and "0" must leave the form off.
    auto getenv = [value](std::string_view name) -> std::optional<std::string> {
      if (name == kEstargzEnv) return value;
      return std::nullopt;
    };
    auto l = LayerFromFile(Path("layer.tar"), {.getenv = getenv});
    ASSERT_TRUE(l) << l.error().Message();
    auto d = partial::Descriptor(**l);
    ASSERT_TRUE(d);
    bool on = std::string_view(value) == "1";
    EXPECT_EQ(d->annotations.count("containerd.io/snapshot/stargz/toc.digest"), on ? 1u : 0u);
    if (!on) continue;
    // The blob is the eStargz form; its digest, size and DiffID hold.
    std::string blob = ReadStream((*l)->Compressed());
    WriteFile(Path("esgz"), blob);
    EXPECT_EQ((*l)->Digest()->String(), Sha256Sum("cat " + ShellQuote(Path("esgz"))));
    EXPECT_EQ(*(*l)->Size(), static_cast<int64_t>(blob.size()));
    EXPECT_EQ((*l)->DiffID()->String(), Sha256Sum("gunzip -c " + ShellQuote(Path("esgz"))));
    // The converted blob decompresses to a different tar than the source, so the DiffID follows
    // the blob, not layer.tar.
    EXPECT_NE((*l)->DiffID()->String(), Sha256Sum("cat " + ShellQuote(Path("layer.tar"))));
    auto list = testsupport::tarcheck::List(Path("esgz"));
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list.back()["name"], "stargz.index.json");
    EXPECT_EQ(d->annotations.at("containerd.io/snapshot/stargz/toc.digest").substr(0, 7), "sha256:");
    // The uncompressed stream is the blob decompressed.
    EXPECT_EQ(ReadStream((*l)->Uncompressed()), RunShell("gunzip -c " + ShellQuote(Path("esgz"))).out);
  }
}

// The open error comes back still recognisable as a not-exist error.
TEST_F(TarballTest, UnopenableFileFailsWithTheOpenError) {
  auto l = LayerFromFile(Path("missing.tar"));
  ASSERT_FALSE(l);
  EXPECT_TRUE(platform::fs::IsNotExist(l.error())) << l.error().Message();
}

TEST_F(TarballTest, OpenerFailuresAreReturned) {
  int calls = 0;
  // Each call builds a fresh reader over the sample tar that hands out at most 1000 bytes per
  // read. Reads return 1000, 1000 and 1000 bytes, and the fourth, at position 3000, fails. The
  // first opening only looks at the first bytes and succeeds; the second reads through and meets
  // the failure.
  io::Opener opener = [&]() -> Result<std::unique_ptr<io::ReadCloser>> {
    // Detection succeeds; the full pass fails part-way.
    ++calls;
    auto data = std::make_shared<std::string>(SampleTar());
    struct Failing : io::ReadCloser {
      std::shared_ptr<std::string> d;
      size_t pos = 0;
      platform::Result<size_t> Read(std::span<char> b) override {
        if (pos >= 3000) return platform::Unexpected(platform::Error::New("disk on fire"));
        size_t n = std::min(b.size(), size_t{1000});
        std::memcpy(b.data(), d->data() + pos, n);
        pos += n;
        return n;
      }
      platform::Status Close() override { return platform::Ok(); }
    };
    auto f = std::make_unique<Failing>();
    f->d = data;
    return std::unique_ptr<io::ReadCloser>(std::move(f));
  };
  auto l = LayerFromOpener(opener);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "disk on fire");
  // Exactly two openings: construction stops at the failed pass and returns its error unchanged.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace quarrystack::tarball
