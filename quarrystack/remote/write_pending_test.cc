// The progress of a push whose last layer is still being written while it
// is uploaded (the archive beside a push), against an in-process registry.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs/growing.h"
#include "quarrystack/image/media_type.h"
#include "quarrystack/mutate/mutate.h"
#include "quarrystack/remote/write.h"
#include "quarrystack/stream/stream.h"
#include "testsupport/common/common.h"
#include "testsupport/fakeregistry/fakeregistry.h"
#include "testsupport/images/images.h"

namespace quarrystack::remote {
namespace {

namespace io = platform::io;
using testsupport::fakeregistry::DigestOf;
using testsupport::fakeregistry::FakeRegistry;
using testsupport::fakeregistry::Recorded;

// A layer whose blob is a file still being written: reads follow the file
// (platform::fs::GrowingFile), the digests and the size come with Finish.
// Counts the bytes its streams have given.
class LayerBeingWritten final : public image::Layer, public image::SeekableLayer, public image::PendingLayer {
 public:
  explicit LayerBeingWritten(std::shared_ptr<platform::fs::GrowingFile> file) : file_(std::move(file)) {}

  // The file holds `blob`, whole.
  void Finish(const std::string& blob) {
    {
      std::lock_guard lock(mu_);
      digest_ = *image::NewHash(DigestOf(blob));
      diff_id_ = *image::NewHash(DigestOf("uncompressed " + blob));
      size_ = static_cast<int64_t>(blob.size());
    }
    file_->Close();
  }
  int64_t bytes_read() const { return read_.load(); }

  platform::Result<image::Hash> Digest() override {
    std::lock_guard lock(mu_);
    if (!digest_) return platform::Unexpected(stream::ErrNotYetComputed);
    return *digest_;
  }
  platform::Result<image::Hash> DiffID() override {
    std::lock_guard lock(mu_);
    if (!diff_id_) return platform::Unexpected(stream::ErrNotYetComputed);
    return *diff_id_;
  }
  platform::Result<int64_t> Size() override {
    std::lock_guard lock(mu_);
    if (size_ < 0) return platform::Unexpected(stream::ErrNotYetComputed);
    return size_;
  }
  platform::Result<image::MediaType> MediaType() override { return image::MediaType(image::kOCIGzipLayer); }
  platform::Result<std::unique_ptr<io::ReadCloser>> Compressed() override { return CompressedFrom(0); }
  platform::Result<std::unique_ptr<io::ReadCloser>> CompressedFrom(int64_t offset) override {
    std::unique_ptr<io::ReadCloser> rc = PW_TRY(file_->Open(offset));
    return std::unique_ptr<io::ReadCloser>(std::make_unique<Counted>(std::move(rc), read_));
  }
  platform::Result<std::unique_ptr<io::ReadCloser>> Uncompressed() override {
    return platform::Unexpected(platform::Error::New("not read uncompressed"));
  }
  platform::Result<std::optional<int64_t>> AwaitBytes(const platform::ContextPtr& ctx, int64_t n) override {
    for (;;) {
      if (auto size = Size()) return std::optional<int64_t>(*size);
      if (PW_TRY(file_->WaitFor(n, std::chrono::milliseconds(10))) >= n) return std::optional<int64_t>();
      if (platform::Error err = ctx->Err()) return platform::Unexpected(err);
    }
  }

 private:
  class Counted final : public io::ReadCloser {
   public:
    Counted(std::unique_ptr<io::ReadCloser> rc, std::atomic<int64_t>& read) : rc_(std::move(rc)), read_(read) {}
    platform::Result<size_t> Read(std::span<char> buf) override {
      const size_t n = PW_TRY(rc_->Read(buf));
      read_ += static_cast<int64_t>(n);
      return n;
    }
    platform::Status Close() override { return rc_->Close(); }

   private:
    const std::unique_ptr<io::ReadCloser> rc_;
    std::atomic<int64_t>& read_;
  };

  const std::shared_ptr<platform::fs::GrowingFile> file_;
  std::atomic<int64_t> read_{0};
  std::mutex mu_;
  // Guarded by mu_.
  std::optional<image::Hash> digest_, diff_id_;
  int64_t size_ = -1;
};

// The updates of a push, each with whether the layer was finished when it
// came.
class FinishAwareUpdates final : public UpdateSink {
 public:
  struct Seen {
    image::Update update;
    bool after_finish;
  };
  void Send(const image::Update& update) override {
    std::lock_guard lock(mu_);
    seen_.push_back({update, finished_.load()});
  }
  void Close() override {}
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::atomic<bool> finished_{false};

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

std::string PendingPattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 11 + i / 13) % 26);
  return s;
}

// The bytes sent before the layer is complete are counted once and shown
// with the first update, which already carries the whole total; a resumed
// upload counts its bytes once; no update has more done than its total.
// Chunks go while the layer is written, each once it is written whole.
TEST(WritePendingTest, TheTotalWaitsForTheLayerAndCountsWhatWasSentBefore) {
  const std::string blob = PendingPattern(10000);
  constexpr int64_t kWrittenFirst = 6000;
  struct Case {
    const char* name;
    int64_t keep_and_fail_at;  // the layer's first PATCH breaks there (-1: never)
    int64_t chunk_size;        // 0: one streamed PATCH
    int64_t max_body;          // larger PATCH bodies are refused with 413 (0: no limit)
    int64_t read_before_finish;
    std::vector<std::string> patch_ranges;  // Content-Range of the layer's accepted PATCHes
  };
  const Case cases[] = {
      {"bytes sent while the layer was written count as done at once", -1, 0, 0, kWrittenFirst, {""}},
      // The break comes once the streamed body has ended, after the layer
      // is complete: the count goes back to the registry's offset.
      {"a resumed upload counts each byte once", 4000, 0, 0, kWrittenFirst, {"", "4000-9999"}},
      {"chunks written whole go before the layer is complete",
       -1,
       2500,
       0,
       5000,
       {"0-2499", "2500-4999", "5000-7499", "7500-9999"}},
      // 64 MiB halved down to 2048 bytes.
      {"a 413 to the streamed body goes on in chunks",
       -1,
       0,
       3000,
       kWrittenFirst,
       {"0-2047", "2048-4095", "4096-6143", "6144-8191", "8192-9999"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = FakeRegistry::Start();
    reg->SetUploadRules({.max_body = c.max_body, .keep_and_fail_at = c.keep_and_fail_at});
    testsupport::TempDir dir;
    const std::string path = dir.Join("layer.tar.gz");
    auto out = platform::fs::Default().OpenFile(path, platform::fs::kReadWrite | platform::fs::kCreate, 0666);
    ASSERT_TRUE(out) << out.error().Message();
    auto file = std::make_shared<platform::fs::GrowingFile>(path);
    auto layer = std::make_shared<LayerBeingWritten>(file);
    const std::shared_ptr<image::Image> base = testsupport::images::RandomImage(3000, 1, 7);
    auto img = mutate::AppendLayers(base, {layer});
    ASSERT_TRUE(img) << img.error().Message();

    ASSERT_TRUE((*out)->Write(std::string_view(blob).substr(0, kWrittenFirst)));
    file->Grew(kWrittenFirst);
    auto updates = std::make_shared<FinishAwareUpdates>();
    platform::Status written = platform::Ok();
    std::vector<Option> options = {WithProgress(updates),
                                   WithRetryBackoff({.duration = std::chrono::milliseconds(1), .steps = 3})};
    if (c.chunk_size > 0) options.push_back(WithChunkSize(c.chunk_size));
    std::thread push([&] { written = Write(*name::NewTag(reg->host() + "/team/app:v1"), **img, options); });
    for (int i = 0; i < 1000 && layer->bytes_read() < c.read_before_finish; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // nothing more may come
    EXPECT_EQ(layer->bytes_read(), c.read_before_finish);
    EXPECT_TRUE((*out)->Write(std::string_view(blob).substr(kWrittenFirst)));
    EXPECT_TRUE((*out)->Close());
    file->Grew(static_cast<int64_t>(blob.size()) - kWrittenFirst);
    updates->finished_.store(true);
    layer->Finish(blob);
    push.join();
    ASSERT_TRUE(written) << written.error().Message();

    ASSERT_TRUE(reg->Stored("/v2/team/app/blobs/" + DigestOf(blob)));
    EXPECT_EQ(reg->Stored("/v2/team/app/blobs/" + DigestOf(blob))->body, blob);
    std::vector<std::string> ranges;
    for (const Recorded& r : reg->Requests()) {
      const bool accepted = c.max_body == 0 || static_cast<int64_t>(r.body.size()) <= c.max_body;
      if (r.method == "PATCH" && !r.body.empty() && accepted && blob.find(r.body) != std::string::npos) {
        ranges.push_back(r.content_range);
      }
    }
    EXPECT_EQ(ranges, c.patch_ranges);

    // The base layer, the layer, the configuration and the manifest.
    auto base_layer = (*base->Layers())[0]->Size();
    auto config = (*img)->RawConfigFile();
    auto manifest = (*img)->Size();
    ASSERT_TRUE(base_layer && config && manifest);
    const int64_t total =
        *base_layer + static_cast<int64_t>(blob.size()) + static_cast<int64_t>(config->size()) + *manifest;
    const std::vector<FinishAwareUpdates::Seen> seen = updates->seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_GE(seen.front().update.complete, c.keep_and_fail_at < 0 && c.max_body == 0 ? c.read_before_finish : 0);
    for (const FinishAwareUpdates::Seen& s : seen) {
      EXPECT_TRUE(s.after_finish) << "an update before the layer was complete";
      EXPECT_FALSE(s.update.error);
      EXPECT_EQ(s.update.total, total);
      EXPECT_GE(s.update.complete, 0);
      EXPECT_LE(s.update.complete, s.update.total);
    }
    EXPECT_EQ(seen.back().update.complete, total);
  }
}

}  // namespace
}  // namespace quarrystack::remote
