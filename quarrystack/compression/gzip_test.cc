/*
 * Tests the gzip streams end to end: Compress drives ReadCloserLevel through CompressAll, and
 * Decompress drives UnzipReadCloser through DecompressAll, both over NewSource sources whose
 * SourceOptions vary read sizes or inject errors. The tests cover round trips at several levels
 * and against the gzip tool, output that depends only on data and level, concurrent streams closed
 * early, the decompressor's header and data errors, and how closing passes on the source's error.
 */
#include "quarrystack/compression/gzip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>
#include <vector>

#include "testsupport/compression/compression.h"
#include "testsupport/common/common.h"
#include "testsupport/common/peers.h"
#include "testsupport/common/source.h"

namespace quarrystack::compression::gzip {
namespace {

namespace io = platform::io;
using testsupport::compression::MixedData;
using testsupport::NewSource;
using testsupport::RunShell;
using testsupport::SourceOptions;
using testsupport::SourceStats;
using testsupport::TempDir;
using testsupport::WriteFile;

// The options only shape how the source hands data to the compressor; the output must not depend
// on them.
std::string Compress(std::string_view data, int level, SourceOptions opts = {}) {
  return testsupport::compression::CompressAll([&](auto src) { return ReadCloserLevel(std::move(src), level); }, data,
                                           std::move(opts));
}

platform::Result<std::string> Decompress(std::string_view gz, std::shared_ptr<SourceStats> stats = nullptr,
                                         SourceOptions opts = {}) {
  if (!stats) stats = std::make_shared<SourceStats>();
  return testsupport::compression::DecompressAll(UnzipReadCloser, gz, std::move(stats), std::move(opts));
}

TEST(GzipTest, RoundTripsAndTheGzipToolAgrees) {
  // Skipped without Linux peers, since the gzip tool is run below.
  PW_SKIP_WITHOUT_LINUX_PEERS();
  TempDir dir;
  const std::string mixed = MixedData(3 << 20);
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"empty", ""}, {"one byte", "a"}, {"text", std::string(300000, 'x') + "end"}, {"mixed", mixed}};
  for (const auto& [name, data] : inputs) {
    // Level -1 is zlib's default, and 0 stores the data without compressing it.
    for (int level : {-1, 0, 1, 9}) {
      SCOPED_TRACE(name + " level " + std::to_string(level));
      std::string gz = Compress(data, level, {.max_read = 50000, .random_sizes_seed = 7});
      // A 10-byte header and an 8-byte trailer, the sizes the reader parses, even for empty input.
      ASSERT_GE(gz.size(), 18u);  // header and trailer at least
      // The magic and deflate method the reader checks, then a zero flags byte: no name, comment
      // or extra field.
      EXPECT_EQ(gz.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));

      auto back = Decompress(gz, nullptr, {.max_read = 3000, .random_sizes_seed = 3});
      ASSERT_TRUE(back) << back.error().Message();
      // Compared with == inside EXPECT_TRUE, so a mismatch does not print megabytes of data.
      EXPECT_TRUE(*back == data);

      std::string file = dir.Join("out.gz");
      WriteFile(file, gz);
      // gzip -t checks the file's integrity; gzip -dc then decompresses it so the result can be
      // compared with the input.
      EXPECT_EQ(RunShell("gzip -t " + file).exit_code, 0);
      EXPECT_EQ(RunShell("gzip -dc " + file + " > " + dir.Join("plain")).exit_code, 0);
      EXPECT_TRUE(testsupport::ReadFile(dir.Join("plain")) == data);
    }
  }
}

TEST(GzipTest, OutputDependsOnlyOnInputAndLevel) {
  const std::string data = MixedData(6 << 20, 42);
  // Feeds of different read sizes, one of them 65536, the writer's input chunk size.
  const std::vector<SourceOptions> feeds = {
      {},
      {.max_read = 997, .random_sizes_seed = 1},
      {.max_read = 65536},
      {.max_read = 300000, .random_sizes_seed = 2},
  };
  for (int level : {0, 1, 6, 9}) {
    SCOPED_TRACE("level " + std::to_string(level));
    const std::string want = Compress(data, level);
    for (size_t i = 0; i < feeds.size(); ++i) {
      SCOPED_TRACE("feed " + std::to_string(i));
      EXPECT_TRUE(Compress(data, level, feeds[i]) == want);
    }
  }
  // No name, no time, fixed extra flags (fastest) and operating system.
  EXPECT_EQ(Compress("x", 1).substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\xff", 10));
  // The level 9 header differs from level 1 only in the ninth byte, so the level shows in the
  // header.
  EXPECT_EQ(Compress("x", 9).substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10));
}

TEST(GzipTest, DefaultIsFastest) {
  const std::string data = MixedData(1 << 20);
  auto stats = std::make_shared<SourceStats>();
  // With no level given, the stream must match level 1, kBestSpeed.
  auto s = ReadCloser(NewSource(data, stats));
  EXPECT_EQ(io::ReadAll(*s).value_or(""), Compress(data, 1));
}

TEST(GzipTest, ConcurrentStreamsWithEarlyClose) {
  // Several compressing streams at once, half of them abandoned part-way.
  const std::string data = MixedData(8 << 20);
  constexpr int kStreams = 8;
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(kStreams);
  std::vector<std::shared_ptr<SourceStats>> stats(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    stats[i] = std::make_shared<SourceStats>();
    threads.emplace_back([&, i] {
      // Each stream gets its own read size and a level from 1 to 3.
      auto s = ReadCloserLevel(NewSource(data, stats[i], {.max_read = 10000u + 1000u * i}), 1 + i % 3);
      if (i % 2 == 0) {
        outputs[i] = io::ReadAll(*s).value_or("<error>");
      } else {
        char buf[1000];
        // Odd streams read at most 50*i times, 1000 bytes at a time, before closing; their read
        // errors are ignored.
        for (int k = 0; k < 50 * i; ++k) s->Read(buf).IgnoreError();
      }
      s->Close().IgnoreError();
    });
  }
  // Joined before the checks, since the threads fill outputs and stats.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    // Abandoned or not, each source is closed exactly once.
    EXPECT_EQ(stats[i]->closes, 1);
    if (i % 2 == 0) {
      EXPECT_TRUE(Decompress(outputs[i]).value_or("") == data);
    }
  }
}

// Builds a member header with every optional field, ahead of our own body.
std::string FullHeaderMember(std::string_view member, bool good_header_crc) {
  std::string h("\x1f\x8b\x08\x1e\x00\x00\x00\x00\x00\x03", 10);  // FHCRC|FEXTRA|FNAME|FCOMMENT
  h += std::string("\x04\x00", 2) + "AB\x02\x00";                      // one extra subfield
  h += std::string("name.tar\0", 9) + std::string("a comment\0", 10);
  // The header CRC covers every byte so far; its low 16 bits are stored little-endian, which is
  // how the reader compares them.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(h.data()), static_cast<uInt>(h.size()));
  if (!good_header_crc) crc ^= 1;
  h += static_cast<char>(crc & 0xff);
  h += static_cast<char>((crc >> 8) & 0xff);
  // Drops the member's own 10-byte header and keeps its deflate data and trailer.
  return h + std::string(member.substr(10));
}

TEST(GzipUnzipTest, HeaderErrors) {
  const std::string member = Compress("payload", 1);
  struct Case {
    std::string name;
    std::string data;
    platform::Error want;
  };
  auto patched = [&](size_t at, char c) {
    std::string m = member;
    m[at] = c;
    return m;
  };
  // The reserved-flag case sets a bit inside kFlagReserved; empty data gives ErrEOF, but 6 of the
  // 10 header bytes give ErrUnexpectedEOF, and a name flag with no terminating zero ends inside
  // the header.
  const std::vector<Case> cases = {
      {"plain text", "just some text, not compressed", ErrHeader},
      {"bad magic", patched(1, '\x8c'), ErrHeader},
      {"bad method", patched(2, '\x07'), ErrHeader},
      {"reserved flag", patched(3, '\x20'), ErrHeader},
      {"bad header crc", FullHeaderMember(member, false), ErrHeader},
      {"empty", "", io::ErrEOF},
      {"cut header", member.substr(0, 6), io::ErrUnexpectedEOF},
      {"cut name", std::string("\x1f\x8b\x08\x08\0\0\0\0\0\x03", 10) + "name without end", io::ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = std::make_shared<SourceStats>();
    auto r = UnzipReadCloser(NewSource(c.data, stats));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(c.want)) << r.error().Message();
    // The source is closed once even though no stream is returned.
    EXPECT_EQ(stats->closes, 1);
  }
  EXPECT_EQ(Decompress("plain text").error().Message(), "gzip: invalid header");
  // With a correct header CRC, every optional field is skipped and the payload reads back.
  EXPECT_EQ(Decompress(FullHeaderMember(member, true)).value_or("<error>"), "payload");
}

TEST(GzipUnzipTest, ConsecutiveMembersReadAsOne) {
  PW_SKIP_WITHOUT_LINUX_PEERS();
  TempDir dir;
  WriteFile(dir.Join("a"), "first part\n");
  WriteFile(dir.Join("b"), MixedData(200000));
  WriteFile(dir.Join("empty"), "");
  // gzip stores each file's name in its member header.
  ASSERT_EQ(RunShell("cd " + dir.path() + " && gzip -k a b empty && cat a.gz empty.gz b.gz > all.gz").exit_code, 0);
  auto got = Decompress(testsupport::ReadFile(dir.Join("all.gz")), nullptr, {.max_read = 777});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == "first part\n" + MixedData(200000));
}

TEST(GzipUnzipTest, DataErrors) {
  const std::string first = Compress("first member ", 1);
  const std::string member = Compress(MixedData(100000), 1);
  struct Case {
    std::string name;
    std::string second;  // follows a good first member
    std::string want;
  };
  auto patched = [&](size_t from_end, char x) {
    std::string m = member;
    // XORs a byte counted from the end: from_end 8 is the first byte of the trailer's CRC-32, and
    // from_end 1 is the last byte of the length.
    m[m.size() - from_end] ^= x;
    return m;
  };
  // Cutting 3 bytes leaves 5 of the 8 trailer bytes; the 11 bytes of garbage are read as a next
  // member header and fail its magic check.
  const std::vector<Case> cases = {
      {"crc", patched(8, 1), "gzip: invalid checksum"},
      {"length", patched(1, 1), "gzip: invalid checksum"},
      {"cut trailer", member.substr(0, member.size() - 3), "unexpected EOF"},
      {"cut body", member.substr(0, member.size() / 2), "unexpected EOF"},
      {"trailing garbage", member + "garbage!!!!", "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = UnzipReadCloser(NewSource(first + c.second, std::make_shared<SourceStats>()));
    ASSERT_TRUE(r);
    std::string got;
    char buf[4096];
    platform::Result<size_t> n;
    while ((n = (*r)->Read(buf))) got.append(buf, *n);
    EXPECT_EQ(n.error().Message(), c.want);
    EXPECT_TRUE(got.starts_with("first member "));
    // The failure is sticky.
    EXPECT_EQ((*r)->Read(buf).error().Message(), c.want);
  }
}

TEST(GzipUnzipTest, CloseReturnsTheSourcesCloseError) {
  platform::Error boom = platform::Error::New("close failed");
  auto stats = std::make_shared<SourceStats>();
  auto r = UnzipReadCloser(NewSource(Compress("abc", 1), stats, {.close_error = boom}));
  ASSERT_TRUE(r);
  auto s = (*r)->Close();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(boom));
  EXPECT_EQ(stats->closes, 1);
  EXPECT_TRUE((*r)->Close());  // a second close does nothing
  EXPECT_EQ(stats->closes, 1);
}

}  // namespace
}  // namespace quarrystack::compression::gzip
