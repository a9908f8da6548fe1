/*
 * Builds repeatable test inputs from one xorshift generator: MixedData for content, and Source for
 * reads whose sizes, failures and closes SourceOptions decides. Source serves its own copy of the
 * data and counts bytes and closes in a SourceStats the test also holds. CompressAll and
 * DecompressAll put a codec's stream over a fresh Source, read it to the end and close it.
 */
#include "quarrystack/internal/compression/testing.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <gtest/gtest.h>

namespace quarrystack::internal::compression::testing {

namespace io = platform::io;

namespace {

// The state must be nonzero, since a zero state stays zero; Source only draws from it when
// random_sizes_seed is nonzero.
uint64_t Next(uint64_t& s) {
  // xorshift64*
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  return s * 0x2545F4914F6CDD1DULL;
}

class Source final : public io::ReadCloser {
 public:
  Source(std::string data, std::shared_ptr<SourceStats> stats, SourceOptions opts)
      : data_(std::move(data)), stats_(std::move(stats)), opts_(std::move(opts)), rng_(opts_.random_sizes_seed) {}

  platform::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    // Checked before end of data, so with fail_at equal to the data size the read after the last
    // byte fails instead of giving EOF.
    if (opts_.fail && pos_ >= opts_.fail_at) return platform::Unexpected(opts_.fail);
    if (pos_ == data_.size()) return platform::Unexpected(io::ErrEOF);
    size_t n = std::min(buf.size(), data_.size() - pos_);
    // Shortens the read so that exactly fail_at bytes are delivered before the failure.
    if (opts_.fail) n = std::min<uint64_t>(n, opts_.fail_at - pos_);
    if (opts_.max_read > 0) {
      // With max_read 4 and a seed each read gives 1..4 bytes; without a seed each gives up to 4.
      size_t limit = opts_.random_sizes_seed != 0 ? 1 + Next(rng_) % opts_.max_read : opts_.max_read;
      n = std::min(n, limit);
    }
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    stats_->bytes_read += n;
    return n;
  }

  platform::Status Close() override {
    // Counted before the configured error is returned, so failing closes still show in closes.
    ++stats_->closes;
    if (opts_.close_error) return platform::Unexpected(opts_.close_error);
    return platform::Ok();
  }

 private:
  std::string data_;
  std::shared_ptr<SourceStats> stats_;
  SourceOptions opts_;
  uint64_t rng_;
  size_t pos_ = 0;
};

}  // namespace

std::string MixedData(size_t n, uint64_t seed) {
  static constexpr std::string_view kWords[] = {"layer ", "image ", "digest ", "manifest ", "blob ",
                                                "config ", "tar ",   "gzip ",   "\n",        "0123 "};
  std::string out;
  out.reserve(n);
  uint64_t s = seed * 0x9E3779B97F4A7C15ULL + 1;
  while (out.size() < n) {
    // Runs are 1..50000 bytes, cut to what is still needed so the output is exactly n bytes.
    size_t run = std::min<size_t>(n - out.size(), 1 + Next(s) % 50000);
    if (Next(s) % 2 == 0) {
      for (size_t i = 0; i < run; ++i) out.push_back(static_cast<char>(Next(s) >> 56));
    } else {
      size_t end = out.size() + run;
      while (out.size() < end) {
        std::string_view w = kWords[Next(s) % std::size(kWords)];
        // The last word is cut so that the run ends exactly at end.
        out.append(w.substr(0, end - out.size()));
      }
    }
  }
  return out;
}

std::unique_ptr<io::ReadCloser> NewSource(std::string data, std::shared_ptr<SourceStats> stats,
                                          SourceOptions opts) {
  return std::make_unique<Source>(std::move(data), std::move(stats), std::move(opts));
}

std::string CompressAll(const CompressFunc& compress, std::string_view data, SourceOptions opts) {
  auto stats = std::make_shared<SourceStats>();
  auto s = compress(NewSource(std::string(data), stats, std::move(opts)));
  auto got = io::ReadAll(*s);
  EXPECT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(s->Close());
  EXPECT_EQ(stats->closes, 1);
  // Failed reading yields "", after the expectation above has recorded the failure.
  return got.value_or("");
}

platform::Result<std::string> DecompressAll(const UnzipFunc& unzip, std::string_view compressed,
                                            std::shared_ptr<SourceStats> stats, SourceOptions opts) {
  // When unzip fails, its error is returned without reading.
  auto r = PW_TRY(unzip(NewSource(std::string(compressed), std::move(stats), std::move(opts))));
  auto all = io::ReadAll(*r);
  // The reader is closed even when reading failed.
  PW_TRY(r->Close());
  return all;
}

}  // namespace quarrystack::internal::compression::testing
