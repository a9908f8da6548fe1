/*
 * Tests the streaming layer from NewLayer over a one-shot source. Digests, DiffID and size are
 * ErrNotYetComputed until the compressed stream is read; after that they match the gzip output and
 * the source, and a second Compressed fails. Other tests cover closing early, a source error
 * reaching the reader, options with a rejected level, and dropping the stream unclosed, using
 * SourceStats to see that the source was closed.
 */
#include "quarrystack/stream/stream.h"

#include <gtest/gtest.h>

#include <random>

#include "testsupport/common/common.h"
#include "testsupport/common/peers.h"
#include "testsupport/common/source.h"
#include "testsupport/images/images.h"
#include "testsupport/tarcheck/tarcheck.h"

namespace quarrystack::stream {
namespace {

namespace io = platform::io;
using testsupport::NewSource;
using testsupport::RunShell;
using testsupport::ShellQuote;
using testsupport::SourceOptions;
using testsupport::SourceStats;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::images::Sha256Of;

// The fixed seed makes every call with the same n return the same bytes.
std::string Random(size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A source in reads of at most 16 KiB that fails with "source broke" once
// fail_at bytes were read.
std::unique_ptr<io::ReadCloser> Source(std::string data, std::shared_ptr<SourceStats> stats,
                                       size_t fail_at = SIZE_MAX) {
  SourceOptions opts{.max_read = 16384};
  // SIZE_MAX is the no-failure default, so fail and fail_at are set only when a caller passes a
  // real offset.
  if (fail_at != SIZE_MAX) {
    opts.fail = platform::Error::New("source broke");
    opts.fail_at = fail_at;
  }
  return NewSource(std::move(data), std::move(stats), std::move(opts));
}

TEST(StreamLayer, ValuesAppearOnlyAfterConsumption) {
  // Only this test runs a shell tool (gunzip), so only it needs a Linux peer.
  PW_SKIP_WITHOUT_LINUX_PEERS();
  auto stats = std::make_shared<SourceStats>();
  std::string src = Random(1 << 20);
  auto l = NewLayer(Source(src, stats));
  for (auto err : {l->Digest().error(), l->DiffID().error()}) {
    EXPECT_TRUE(platform::Is(err, ErrNotYetComputed));
    EXPECT_EQ(err.Message(), "value not computed until stream is consumed");
  }
  EXPECT_TRUE(platform::Is(l->Size().error(), ErrNotYetComputed));
  EXPECT_EQ(l->Uncompressed().error().Message(), "NYI: stream.Layer.Uncompressed is not implemented");
  EXPECT_EQ(*l->MediaType(), image::kDockerGzipLayer);

  auto rc = l->Compressed();
  ASSERT_TRUE(rc);
  auto blob = io::ReadAll(**rc);
  ASSERT_TRUE(blob) << blob.error().Message();
  ASSERT_TRUE((*rc)->Close());
  EXPECT_GE(stats->closes.load(), 1);

  // Digest and Size describe the compressed bytes that were read; DiffID is the hash of the
  // original source.
  EXPECT_EQ(l->Digest()->String(), Sha256Of(*blob).String());
  EXPECT_EQ(l->DiffID()->String(), Sha256Of(src).String());
  EXPECT_EQ(*l->Size(), static_cast<int64_t>(blob->size()));
  // gzip at level 1 of the source.
  TempDir dir;
  WriteFile(dir.Join("blob.gz"), *blob);
  auto gunzip = RunShell("gunzip -c " + ShellQuote(dir.Join("blob.gz")));
  ASSERT_EQ(gunzip.exit_code, 0);
  EXPECT_TRUE(gunzip.out == src);
  EXPECT_EQ(static_cast<unsigned char>((*blob)[8]), 4);  // XFL: fastest

  auto again = l->Compressed();
  ASSERT_FALSE(again);
  EXPECT_TRUE(platform::Is(again.error(), ErrAlreadyConsumed));
  EXPECT_EQ(again.error().Message(), "stream was already consumed");
}

TEST(StreamLayer, EarlyCloseStopsTheCopyAndConsumes) {
  auto stats = std::make_shared<SourceStats>();
  auto l = NewLayer(Source(Random(16 << 20), stats));
  auto rc = l->Compressed();
  ASSERT_TRUE(rc);
  char buf[1000];
  // Only 1000 bytes of 16 MiB are read, yet after Close both hashes are available and Compressed
  // is refused.
  ASSERT_TRUE((*rc)->Read(buf));
  ASSERT_TRUE((*rc)->Close());
  EXPECT_GE(stats->closes.load(), 1);
  EXPECT_TRUE(l->Digest());
  EXPECT_TRUE(l->DiffID());
  EXPECT_TRUE(platform::Is(l->Compressed().error(), ErrAlreadyConsumed));
}

TEST(StreamLayer, SourceFailureReachesTheReader) {
  auto stats = std::make_shared<SourceStats>();
  // The source fails after 3 MiB of its 4 MiB; ReadAll returns the source's message unchanged, and
  // Close still succeeds afterwards.
  auto l = NewLayer(Source(Random(4 << 20), stats, 3 << 20));
  auto rc = l->Compressed();
  ASSERT_TRUE(rc);
  auto all = io::ReadAll(**rc);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(), "source broke");
  EXPECT_TRUE((*rc)->Close());
}

TEST(StreamLayer, OptionsAndBadLevel) {
  auto stats = std::make_shared<SourceStats>();
  // NewLayer accepts level 42 along with the media type option; the level is only rejected, with
  // the gzip message, when Compressed is called.
  auto l = NewLayer(Source("abc", stats), {.media_type = image::kOCIGzipLayer, .compression_level = 42});
  EXPECT_EQ(*l->MediaType(), image::kOCIGzipLayer);
  auto rc = l->Compressed();
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().Message(), "gzip: invalid compression level: 42");
}

// A stream dropped without Close still stops and joins its worker.
TEST(StreamLayer, DestroyingTheStreamJoinsTheWorker) {
  auto stats = std::make_shared<SourceStats>();
  auto l = NewLayer(Source(Random(8 << 20), stats));
  {
    auto rc = l->Compressed();
    ASSERT_TRUE(rc);
  }
  EXPECT_GE(stats->closes.load(), 1);
}

}  // namespace
}  // namespace quarrystack::stream
