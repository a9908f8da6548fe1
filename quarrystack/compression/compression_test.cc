/*
 * Tests PeekCompression, which reads the start of a stream to tell gzip, zstd or uncompressed data
 * apart and hands back a reader that still yields every byte, and GetCompression, which opens a
 * source through a callback, peeks at it and closes it. Sources come from testsupport NewSource:
 * its shared SourceStats counts closes and bytes read, and SourceOptions limit read sizes or
 * inject read and close errors. The last test checks the text forms of Compression.
 */
#include "quarrystack/compression/compression.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/compression/compression.h"
#include "testsupport/common/source.h"

namespace quarrystack::compression {
namespace {

namespace io = platform::io;
using testsupport::NewSource;
using testsupport::SourceOptions;
using testsupport::SourceStats;

TEST(PeekCompressionTest, DetectsKindAndKeepsEveryByte) {
  struct Case {
    std::string name;
    std::string data;
    Compression want;
  };
  // The two-byte gzip magic alone is enough for kGzip, but a zstd magic cut to three bytes is
  // kNone, as are a lone first gzip byte and that byte followed by a different one; empty input is
  // kNone, not an error.
  const std::vector<Case> cases = {
      {"empty", "", Compression::kNone},
      {"gzip", std::string("\x1f\x8b\x08\x00rest", 8), Compression::kGzip},
      {"gzip magic only", std::string("\x1f\x8b", 2), Compression::kGzip},
      {"zstd", std::string("\x28\xb5\x2f\xfd\x00\x01", 6), Compression::kZstd},
      {"zstd cut short", std::string("\x28\xb5\x2f", 3), Compression::kNone},
      {"1f 00", std::string("\x1f\x00 plain", 8), Compression::kNone},
      {"lone 1f", "\x1f", Compression::kNone},
      {"text", "hello, world", Compression::kNone},
  };
  for (const auto& c : cases) {
    // One byte per read as well: the peek must gather the magic across reads.
    for (size_t max_read : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(c.name + " max_read=" + std::to_string(max_read));
      auto stats = std::make_shared<SourceStats>();
      // The owning form takes the source, so closing the returned reader must close it exactly
      // once.
      auto peeked = PeekCompression(NewSource(c.data, stats, SourceOptions{.max_read = max_read}));
      ASSERT_TRUE(peeked) << peeked.error().Message();
      auto& res = *peeked;
      EXPECT_EQ(res.compression, c.want);
      auto all = io::ReadAll(*res.reader);
      ASSERT_TRUE(all);
      EXPECT_EQ(*all, c.data);
      ASSERT_TRUE(res.reader->Close());
      EXPECT_EQ(stats->closes, 1);

      // The borrowing form gives the same answer.
      auto src = NewSource(c.data, stats);
      // The source stays owned here and this reader is only read, never closed, so closes is not
      // checked again.
      auto borrowed = PeekCompression(*src);
      ASSERT_TRUE(borrowed);
      EXPECT_EQ(borrowed->compression, c.want);
      EXPECT_EQ(io::ReadAll(*borrowed->reader).value_or("<error>"), c.data);
    }
  }
}

TEST(PeekCompressionTest, ReadFailureClosesTheStream) {
  auto stats = std::make_shared<SourceStats>();
  platform::Error boom = platform::Error::New("disk on fire");
  // The read fails after the first byte; the same error comes back, and the owned source is still
  // closed.
  auto res = PeekCompression(NewSource("\x1f", stats, {.fail = boom, .fail_at = 1}));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().SameAs(boom));
  EXPECT_EQ(stats->closes, 1);
}

TEST(PeekCompressionTest, UsesTheStreamsOwnPeek) {
  // A stream that peeks by itself is not wrapped again: whatever it has
  // buffered already stays in front.
  io::BytesReader raw(std::string("\x28\xb5\x2f\xfd", 4) + "frame");
  io::BufferedReader buffered(raw, 16);
  auto res = PeekCompression(buffered);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->compression, Compression::kZstd);
  // Four magic bytes plus the five of frame: all nine are still in buffered's own buffer, so the
  // peek did not consume them.
  EXPECT_EQ(buffered.Buffered(), 9u);
  EXPECT_EQ(io::ReadAll(*res->reader).value_or(""), std::string("\x28\xb5\x2f\xfd", 4) + "frame");
}

TEST(GetCompressionTest, OpensPeeksAndCloses) {
  auto stats = std::make_shared<SourceStats>();
  std::string data("\x1f\x8b\x08", 3);
  auto kind = GetCompression([&]() -> platform::Result<std::unique_ptr<io::ReadCloser>> {
    // The source's close error does not fail GetCompression.
    return NewSource(data, stats, {.close_error = platform::Error::New("ignored")});
  });
  ASSERT_TRUE(kind) << kind.error().Message();
  EXPECT_EQ(*kind, Compression::kGzip);
  EXPECT_EQ(stats->closes, 1);
  // Detection reads no more than one peek buffer.
  EXPECT_LE(stats->bytes_read, kPeekBufferSize);

  platform::Error boom = platform::Error::New("no such file");
  auto failed = GetCompression([&]() -> platform::Result<std::unique_ptr<io::ReadCloser>> {
    return platform::Unexpected(boom);
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(boom));

  auto peek_failed = GetCompression([&]() -> platform::Result<std::unique_ptr<io::ReadCloser>> {
    return NewSource("", stats, {.fail = boom, .fail_at = 0});
  });
  ASSERT_FALSE(peek_failed);
  EXPECT_TRUE(peek_failed.error().SameAs(boom));
  // The first read fails, yet the source is closed, so the count goes from 1 to 2.
  EXPECT_EQ(stats->closes, 2);
}

TEST(CompressionTest, Texts) {
  EXPECT_EQ(String(Compression::kNone), "none");
  EXPECT_EQ(fmt::format("{}", Compression::kGzip), "gzip");
  EXPECT_EQ(fmt::format("{}", Compression::kZstd), "zstd");
}

}  // namespace
}  // namespace quarrystack::compression
