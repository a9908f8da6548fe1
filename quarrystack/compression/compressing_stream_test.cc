#include "quarrystack/compression/compressing_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "quarrystack/compression/gzip.h"
#include "quarrystack/compression/zstd.h"
#include "testsupport/compression/compression.h"
#include "testsupport/common/source.h"

namespace quarrystack::compression {
namespace {

namespace io = platform::io;
using testsupport::NewSource;
using testsupport::SourceStats;
using ::testing::ElementsAre;

// What the worker did, in order, as seen by the fake compressor and source.
struct Log {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Take() {
    std::lock_guard l(mu);
    return events;
  }
};

// Passes bytes through unchanged; closing logs and may fail.
class IdentityCompressor final : public io::WriteCloser {
 public:
  IdentityCompressor(io::Writer& out, Log& log, platform::Error close_err)
      : out_(out), log_(log), close_err_(std::move(close_err)) {}
  platform::Status Write(std::string_view data) override { return out_.Write(data); }
  platform::Status Close() override {
    log_.Add("compressor closed");
    if (close_err_) return platform::Unexpected(close_err_);
    return platform::Ok();
  }

 private:
  io::Writer& out_;
  Log& log_;
  platform::Error close_err_;
};

// A source that logs its closing into the same log.
class LoggingSource final : public io::ReadCloser {
 public:
  LoggingSource(std::unique_ptr<io::ReadCloser> inner, Log& log) : inner_(std::move(inner)), log_(log) {}
  platform::Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  platform::Status Close() override {
    log_.Add("source closed");
    return inner_->Close();
  }

 private:
  std::unique_ptr<io::ReadCloser> inner_;
  Log& log_;
};

class CompressingStreamTest : public ::testing::Test {
 protected:
  std::unique_ptr<io::ReadCloser> Stream(std::string_view data, testsupport::SourceOptions opts = {},
                                         platform::Error make_err = {}, platform::Error close_err = {}) {
    auto src = std::make_unique<LoggingSource>(NewSource(std::string(data), stats_, std::move(opts)), log_);
    return NewCompressingStream(std::move(src), [this, make_err, close_err](io::Writer& out)
                                                    -> platform::Result<std::unique_ptr<io::WriteCloser>> {
      if (make_err) return platform::Unexpected(make_err);
      return std::make_unique<IdentityCompressor>(out, log_, close_err);
    });
  }

  std::shared_ptr<SourceStats> stats_ = std::make_shared<SourceStats>();
  Log log_;
  platform::Error boom_ = platform::Error::New("boom");
};

TEST_F(CompressingStreamTest, SuccessClosesSourceThenEnds) {
  std::string data = testsupport::compression::MixedData(300000);
  auto s = Stream(data, {.close_error = platform::Error::New("ignored")});
  auto got = io::ReadAll(*s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, data);
  ASSERT_TRUE(s->Close());
  EXPECT_THAT(log_.Take(), ElementsAre("compressor closed", "source closed"));
}

TEST_F(CompressingStreamTest, RejectedSettingsFailTheFirstReadAndLeaveSourceOpen) {
  auto s = Stream("data", {}, boom_);
  char buf[16];
  auto n = s->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().SameAs(boom_));
  ASSERT_TRUE(s->Close());
  EXPECT_THAT(log_.Take(), ::testing::IsEmpty());
}

TEST_F(CompressingStreamTest, SourceFailureArrivesAfterTheDataThatPassed) {
  std::string data = testsupport::compression::MixedData(1 << 20);
  auto s = Stream(data, {.fail = boom_, .fail_at = 600000});
  std::string got;
  char buf[4096];
  platform::Result<size_t> n;
  while ((n = s->Read(buf))) got.append(buf, *n);
  EXPECT_TRUE(n.error().SameAs(boom_)) << n.error().Message();
  // Everything up to the last full 128 KiB buffer reached the reader.
  EXPECT_EQ(got, data.substr(0, 600000 / kCompressedBufferSize * kCompressedBufferSize));
  ASSERT_TRUE(s->Close());
  EXPECT_THAT(log_.Take(), ElementsAre("compressor closed", "source closed"));
}

TEST_F(CompressingStreamTest, CompressorCloseFailureLeavesSourceOpen) {
  auto s = Stream("abc", {}, {}, boom_);
  auto got = io::ReadAll(*s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(boom_));
  ASSERT_TRUE(s->Close());
  EXPECT_THAT(log_.Take(), ElementsAre("compressor closed"));
}

TEST_F(CompressingStreamTest, CloseBeforeTheFlushLeavesSourceOpen) {
  // The whole output fits the buffer, so the only pipe write is the final
  // flush, which fails once the reader has gone.
  auto s = Stream("small");
  ASSERT_TRUE(s->Close());
  EXPECT_THAT(log_.Take(), ElementsAre("compressor closed"));
}

TEST_F(CompressingStreamTest, EarlyCloseStopsTheCopy) {
  std::string data = testsupport::compression::MixedData(16 << 20);
  auto s = Stream(data);
  char buf[1000];
  ASSERT_TRUE(s->Read(buf));
  ASSERT_TRUE(s->Close());  // joins the worker
  EXPECT_LT(stats_->bytes_read, data.size() / 2);
  EXPECT_THAT(log_.Take(), ElementsAre("compressor closed", "source closed"));
  auto after = s->Read(buf);
  ASSERT_FALSE(after);
  EXPECT_TRUE(platform::Is(after.error(), io::ErrClosedPipe));
}

TEST_F(CompressingStreamTest, DestroyingWithoutCloseStopsTheWorker) {
  std::string data = testsupport::compression::MixedData(4 << 20);
  {
    auto s = Stream(data);
    char buf[10];
    ASSERT_TRUE(s->Read(buf));
  }
  EXPECT_EQ(stats_->closes, 1);
}

// The same lifecycle through the real codecs: what the stream does when it
// is closed early, when its source fails part-way, and when the codec
// refuses its level.
TEST(CodecStreamTest, LifecycleOverBothCodecs) {
  struct Codec {
    const char* name;
    std::function<std::unique_ptr<io::ReadCloser>(std::unique_ptr<io::ReadCloser>, int)> compress;
    std::function<platform::Result<std::string>(std::string_view)> decompress;
    int bad_level;  // a level the codec refuses, or 0 when it refuses none
    const char* bad_level_message;
  };
  auto unzip_all = [](auto unzip) {
    return [unzip](std::string_view data) {
      return testsupport::compression::DecompressAll(unzip, data, std::make_shared<SourceStats>());
    };
  };
  const std::vector<Codec> codecs = {
      {"gzip", gzip::ReadCloserLevel, unzip_all(gzip::UnzipReadCloser), 42, "gzip: invalid compression level: 42"},
      {"zstd", zstd::ReadCloserLevel, unzip_all(zstd::UnzipReadCloser), 0, ""},
  };
  const std::string data = testsupport::compression::MixedData(16 << 20);
  for (const Codec& codec : codecs) {
    SCOPED_TRACE(codec.name);
    {
      // An early close stops the worker long before the end and closes the source.
      auto stats = std::make_shared<SourceStats>();
      auto s = codec.compress(NewSource(data, stats), 1);
      char buf[4096];
      ASSERT_TRUE(s->Read(buf));
      ASSERT_TRUE(s->Close());
      EXPECT_EQ(stats->closes, 1);
      EXPECT_LT(stats->bytes_read, data.size() / 2);
    }
    {
      // A source failure comes after the compressed data that passed, which
      // is a valid beginning of the whole.
      platform::Error boom = platform::Error::New("read failed");
      auto stats = std::make_shared<SourceStats>();
      auto s = codec.compress(NewSource(data, stats, {.fail = boom, .fail_at = 8 << 20}), 1);
      std::string got;
      char buf[8192];
      platform::Result<size_t> n;
      while ((n = s->Read(buf))) got.append(buf, *n);
      EXPECT_TRUE(n.error().SameAs(boom)) << n.error().Message();
      ASSERT_TRUE(s->Close());
      EXPECT_EQ(stats->closes, 1);
      auto plain = codec.decompress(got);
      ASSERT_FALSE(plain);  // cut short
      EXPECT_TRUE(platform::Is(plain.error(), io::ErrUnexpectedEOF)) << plain.error().Message();
    }
    if (codec.bad_level != 0) {
      // A refused level fails the first read and leaves the source open.
      auto stats = std::make_shared<SourceStats>();
      auto s = codec.compress(NewSource("data", stats), codec.bad_level);
      auto got = io::ReadAll(*s);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), codec.bad_level_message);
      ASSERT_TRUE(s->Close());
      EXPECT_EQ(stats->closes, 0);
    }
  }
}

}  // namespace
}  // namespace quarrystack::compression
