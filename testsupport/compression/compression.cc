/*
 * Builds data for codec tests and drives codec streams over testsupport sources. MixedData makes
 * reproducible input. CompressAll and DecompressAll each wrap their input in a NewSource, pass it
 * to the codec function, read the resulting stream to its end and close it. CompressAll reports
 * problems as gtest expectations, while DecompressAll returns them to the caller.
 */
#include "testsupport/compression/compression.h"

#include <algorithm>
#include <iterator>

#include <gtest/gtest.h>

namespace testsupport::compression {

namespace io = platform::io;

namespace {

uint64_t Next(uint64_t& s) {
  // xorshift64*
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  return s * 0x2545F4914F6CDD1DULL;
}

}  // namespace

std::string MixedData(size_t n, uint64_t seed) {
  static constexpr std::string_view kWords[] = {"layer ", "image ", "digest ", "manifest ", "blob ",
                                                "config ", "tar ",   "gzip ",   "\n",        "0123 "};
  std::string out;
  out.reserve(n);
  // The state comes only from the seed, so the same seed and n give the same bytes.
  uint64_t s = seed * 0x9E3779B97F4A7C15ULL + 1;
  while (out.size() < n) {
    // Runs are 1 to 50000 bytes long, clipped to what is still missing, so the output is exactly n
    // bytes.
    size_t run = std::min<size_t>(n - out.size(), 1 + Next(s) % 50000);
    if (Next(s) % 2 == 0) {
      // Each random byte is the top 8 bits of one draw.
      for (size_t i = 0; i < run; ++i) out.push_back(static_cast<char>(Next(s) >> 56));
    } else {
      size_t end = out.size() + run;
      while (out.size() < end) {
        std::string_view w = kWords[Next(s) % std::size(kWords)];
        // The last word is cut to end at the run's end: with 3 bytes left, "manifest " adds "man".
        out.append(w.substr(0, end - out.size()));
      }
    }
  }
  return out;
}

std::string CompressAll(const CompressFunc& compress, std::string_view data, testsupport::SourceOptions opts) {
  auto stats = std::make_shared<testsupport::SourceStats>();
  auto s = compress(testsupport::NewSource(std::string(data), stats, std::move(opts)));
  auto got = io::ReadAll(*s);
  EXPECT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(s->Close());
  // Closing the codec stream must close the source exactly once; the shared stats count it.
  EXPECT_EQ(stats->closes, 1);
  return got.value_or("");
}

platform::Result<std::string> DecompressAll(const UnzipFunc& unzip, std::string_view compressed,
                                            std::shared_ptr<testsupport::SourceStats> stats,
                                            testsupport::SourceOptions opts) {
  // An error from unzip itself is returned before anything is read.
  auto r = PW_TRY(unzip(testsupport::NewSource(std::string(compressed), std::move(stats), std::move(opts))));
  auto all = io::ReadAll(*r);
  // The close runs even when reading failed, and its error is returned ahead of the reading
  // result.
  PW_TRY(r->Close());
  return all;
}

}  // namespace testsupport::compression
