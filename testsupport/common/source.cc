/*
 * A ReadCloser over an in-memory string that tests hand to stream code in place of a real input.
 * NewSource builds one; Read hands out bytes from pos_, each read capped by the buffer, the bytes
 * left, the failure offset and max_read. Read and Close add to a SourceStats that the test may
 * share, and a private one is made when none is given.
 */
#include "testsupport/common/source.h"

#include <algorithm>
#include <cstring>

namespace testsupport {
namespace {

namespace io = platform::io;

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
      : data_(std::move(data)),
        stats_(stats ? std::move(stats) : std::make_shared<SourceStats>()),
        opts_(std::move(opts)),
        rng_(opts_.random_sizes_seed) {}

  platform::Result<size_t> Read(std::span<char> buf) override {
    // An empty buffer gives 0 before any failure or end check, so it never reports an error.
    if (buf.empty()) return 0;
    // This is checked before end of data, so a fail_at equal to the data's size turns the end into
    // this error. Every read from that offset on fails.
    if (opts_.fail && pos_ >= opts_.fail_at) return platform::Unexpected(opts_.fail);
    if (pos_ == data_.size()) return platform::Unexpected(io::ErrEOF);
    size_t n = std::min(buf.size(), data_.size() - pos_);
    // Stops a read exactly at fail_at: with 10 bytes, fail_at 4 and an 8-byte buffer, the first
    // read gives 4 bytes and the next one fails.
    if (opts_.fail) n = std::min<uint64_t>(n, opts_.fail_at - pos_);
    if (opts_.max_read > 0) {
      // With a seed, each limit falls in 1..max_read (max_read 3 gives 1, 2 or 3), never 0, so
      // reading always advances.
      size_t limit = opts_.random_sizes_seed != 0 ? 1 + Next(rng_) % opts_.max_read : opts_.max_read;
      n = std::min(n, limit);
    }
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    stats_->bytes_read += n;
    return n;
  }

  platform::Status Close() override {
    // Counted before the error check, so a failing close is still counted.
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

std::unique_ptr<io::ReadCloser> NewSource(std::string data, std::shared_ptr<SourceStats> stats, SourceOptions opts) {
  return std::make_unique<Source>(std::move(data), std::move(stats), std::move(opts));
}

}  // namespace testsupport
