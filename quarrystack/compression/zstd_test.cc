/*
 * Tests the zstd streams end to end: Compress sends input through ReadCloserLevel and Decompress
 * sends it through UnzipReadCloser, both via shared test helpers that feed a counting source,
 * optionally in random-sized reads. The cases check the level mapping and that the output bytes
 * are the same however the input is fed. They also check that the zstd command-line tool accepts
 * the output, that several frames made by that tool read as one stream, and the exact error text
 * and close count for bad input.
 */
#include "quarrystack/compression/zstd.h"

#include <gtest/gtest.h>

#include "testsupport/compression/compression.h"
#include "testsupport/common/common.h"
#include "testsupport/common/peers.h"
#include "testsupport/common/source.h"

namespace quarrystack::compression::zstd {
namespace {

namespace io = platform::io;
using testsupport::compression::MixedData;
using testsupport::NewSource;
using testsupport::ReadFile;
using testsupport::RunShell;
using testsupport::SourceOptions;
using testsupport::SourceStats;
using testsupport::TempDir;
using testsupport::WriteFile;

// Compresses all of data at the requested level, which EncoderLevel maps to a libzstd level. The
// source is read in the pieces that opts describes, and the whole compressed stream is returned.
std::string Compress(std::string_view data, int level, SourceOptions opts = {}) {
  return testsupport::compression::CompressAll([&](auto src) { return ReadCloserLevel(std::move(src), level); }, data,
                                           std::move(opts));
}

// Its source counts are not looked at here; the Errors test builds its own source so it can check
// them.
platform::Result<std::string> Decompress(std::string_view z, SourceOptions opts = {}) {
  return testsupport::compression::DecompressAll(UnzipReadCloser, z, std::make_shared<SourceStats>(), std::move(opts));
}

TEST(ZstdTest, LevelsMapToFourSpeeds) {
  // Each pair is a requested level and the libzstd level it must give. For example, 5 still gives
  // 3 and 6 already gives 7, so the cases sit on both edges of each band, and negative levels fall
  // to 1.
  const std::vector<std::pair<int, int>> cases = {{-5, 1}, {0, 1}, {1, 1}, {2, 1}, {3, 3},   {5, 3},
                                                  {6, 7},  {9, 7}, {10, 11}, {11, 11}, {22, 11}};
  for (auto [level, want] : cases) EXPECT_EQ(EncoderLevel(level), want) << level;
}

TEST(ZstdTest, RoundTripsAndTheZstdToolAgrees) {
  PW_SKIP_WITHOUT_LINUX_PEERS();
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"empty", ""}, {"one byte", "a"}, {"mixed", MixedData(3 << 20)}};
  for (const auto& [name, data] : inputs) {
    for (int level : {1, 3, 6, 10}) {
      SCOPED_TRACE(name + " level " + std::to_string(level));
      // Random read sizes up to 40000 bytes, seeded so they repeat, exercise how the worker is
      // fed. The next line compresses with default reads and must match these bytes exactly.
      std::string z = Compress(data, level, {.max_read = 40000, .random_sizes_seed = 5});
      EXPECT_EQ(z.substr(0, 4), std::string("\x28\xb5\x2f\xfd", 4));
      // Fed differently, the bytes are the same.
      EXPECT_TRUE(Compress(data, level) == z);

      // Random reads of at most 2000 bytes make the decompressor resume across many short reads.
      auto back = Decompress(z, {.max_read = 2000, .random_sizes_seed = 9});
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_TRUE(*back == data);

      WriteFile(dir.Join("out.zst"), z);
      // -t only tests the frame; the next command decompresses it to a file, which is then
      // compared with the input.
      EXPECT_EQ(RunShell("zstd -q -t " + dir.Join("out.zst")).exit_code, 0);
      EXPECT_EQ(RunShell("zstd -q -d -c " + dir.Join("out.zst") + " > " + dir.Join("plain")).exit_code, 0);
      EXPECT_TRUE(ReadFile(dir.Join("plain")) == data);
    }
  }
}

TEST(ZstdUnzipTest, FramesFromTheZstdToolReadAsOne) {
  PW_SKIP_WITHOUT_LINUX_PEERS();
  TempDir dir;
  const std::string b = MixedData(500000);
  WriteFile(dir.Join("a"), "first frame\n");
  WriteFile(dir.Join("b"), b);
  // -19 compresses each file into its own .zst, and cat joins them into one stream of two frames.
  ASSERT_EQ(RunShell("cd " + dir.path() + " && zstd -q -19 a b && cat a.zst b.zst > all.zst").exit_code, 0);
  auto got = Decompress(ReadFile(dir.Join("all.zst")), {.max_read = 1000});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == "first frame\n" + b);
}

TEST(ZstdUnzipTest, Errors) {
  // Flipping the low bit of the last byte changes the frame's trailing content checksum, so the
  // data still decodes but fails verification.
  const std::string z = Compress(MixedData(200000), 1);
  std::string bad_checksum = z;
  bad_checksum[z.size() - 1] ^= 1;
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not zstd", "plain text here", "zstd: Unknown frame descriptor"},
      {"cut frame", z.substr(0, z.size() / 2), "unexpected EOF"},
      {"cut header", z.substr(0, 3), "unexpected EOF"},
      {"bad checksum", bad_checksum, "zstd: Restored data doesn't match checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = std::make_shared<SourceStats>();
    // Creating the decompressor reads nothing, so it succeeds.
    auto r = UnzipReadCloser(NewSource(c.data, stats));
    ASSERT_TRUE(r);
    EXPECT_EQ(stats->bytes_read, 0u);
    auto all = io::ReadAll(**r);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().Message(), c.want);
    // Close must succeed even after the read failed, and must close the source exactly once.
    ASSERT_TRUE((*r)->Close());
    EXPECT_EQ(stats->closes, 1);
  }
  // An empty stream holds no frames, so it decodes to empty output rather than an error.
  EXPECT_EQ(Decompress("").value_or("<error>"), "");
}

TEST(ZstdUnzipTest, CloseReturnsTheSourcesCloseError) {
  platform::Error boom = platform::Error::New("close failed");
  // The data is valid; only the source's Close fails, with boom.
  auto r = UnzipReadCloser(NewSource(Compress("abc", 1), std::make_shared<SourceStats>(), {.close_error = boom}));
  ASSERT_TRUE(r);
  EXPECT_EQ(io::ReadAll(**r).value_or(""), "abc");
  auto s = (*r)->Close();
  ASSERT_FALSE(s);
  // Close must return the source's own error, matched with SameAs rather than by its text alone.
  EXPECT_TRUE(s.error().SameAs(boom));
}

}  // namespace
}  // namespace quarrystack::compression::zstd
