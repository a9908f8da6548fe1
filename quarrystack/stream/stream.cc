#include "quarrystack/stream/stream.h"

#include <condition_variable>
#include <thread>

#include "platform/pipe.h"
#include "quarrystack/compression/gzip.h"

namespace quarrystack::stream {

namespace io = platform::io;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::Unexpected;

Layer::Layer(Private, std::unique_ptr<io::ReadCloser> blob, LayerOptions options)
    : blob_(std::move(blob)), options_(std::move(options)) {}

std::shared_ptr<Layer> NewLayer(std::unique_ptr<io::ReadCloser> blob, LayerOptions options) {
  return std::make_shared<Layer>(Layer::Private{}, std::move(blob), std::move(options));
}

Result<image::Hash> Layer::Digest() {
  std::lock_guard lock(mu_);
  if (!digest_) return Unexpected(ErrNotYetComputed);
  return *digest_;
}

Result<image::Hash> Layer::DiffID() {
  std::lock_guard lock(mu_);
  if (!diff_id_) return Unexpected(ErrNotYetComputed);
  return *diff_id_;
}

Result<int64_t> Layer::Size() {
  std::lock_guard lock(mu_);
  if (size_ == 0) return Unexpected(ErrNotYetComputed);
  return size_;
}

Result<std::unique_ptr<io::ReadCloser>> Layer::Uncompressed() {
  return Unexpected(Error::New("NYI: stream.Layer.Uncompressed is not implemented"));
}

Status Layer::Finalize(const image::HashState& uncompressed, const image::HashState& compressed, int64_t n) {
  std::lock_guard lock(mu_);
  // The values go through the text form and NewHash, as any digest read
  // from outside would.
  auto diff_id = image::NewHash("sha256:" + image::HexEncode(uncompressed.Sum()));
  if (!diff_id) return Unexpected(diff_id.error());
  diff_id_ = *diff_id;
  auto digest = image::NewHash("sha256:" + image::HexEncode(compressed.Sum()));
  if (!digest) return Unexpected(digest.error());
  digest_ = *digest;
  size_ = n;
  consumed_ = true;
  return platform::Ok();
}

// Counts what is written to it. Not in an anonymous namespace: it is a
// member of CompressedReader, which the header names.
class CountWriter final : public io::Writer {
 public:
  Status Write(std::string_view data) override {
    n += static_cast<int64_t>(data.size());
    return platform::Ok();
  }
  int64_t n = 0;
};

// The stream handed out by Compressed: reads the pipe that the worker fills.
class CompressedReader final : public io::ReadCloser {
 public:
  CompressedReader(std::shared_ptr<Layer> layer, std::unique_ptr<image::HashState> uncompressed,
                   std::unique_ptr<image::HashState> compressed)
      : CompressedReader(std::move(layer), std::move(uncompressed), std::move(compressed), io::Pipe()) {}

  // A destructor cannot report; Close is for the caller who must know.
  ~CompressedReader() override { Close().IgnoreError(); }

  Status Init(int level) {
    gz_ = PW_TRY(compression::gzip::NewWriter(buffered_, level));
    return platform::Ok();
  }

  void Start() {
    worker_ = std::thread([this] { Run(); });
  }

  Result<size_t> Read(std::span<char> buf) override { return pr_->Read(buf); }

  // Stops the worker if it is still copying, waits for it, closes the source
  // and records the values.
  Status Close() override {
    if (closed_) return platform::Ok();
    closed_ = true;
    // Closing the read end fails the worker's pending and next writes, so a
    // copy that was cut short ends.
    pr_->Close().IgnoreError();  // closing a pipe's end cannot fail
    if (worker_.joinable()) worker_.join();
    return CloseSource();
  }

 private:
  // Closing twice is allowed by the stream contract and succeeds, so the
  // second closing (reader after worker) is harmless.
  Status CloseSource() {
    PW_TRY(layer_->blob_->Close());
    return layer_->Finalize(*uncompressed_, *compressed_, count_.n);
  }

  CompressedReader(std::shared_ptr<Layer> layer, std::unique_ptr<image::HashState> uncompressed,
                   std::unique_ptr<image::HashState> compressed,
                   std::pair<std::unique_ptr<io::PipeReader>, std::unique_ptr<io::PipeWriter>> pipe)
      : layer_(std::move(layer)),
        uncompressed_(std::move(uncompressed)),
        compressed_(std::move(compressed)),
        pr_(std::move(pipe.first)),
        pw_(std::move(pipe.second)),
        fanout_({pw_.get(), compressed_.get(), &count_}),
        buffered_(fanout_, kCompressedBufferSize) {}

  void Run() {
    io::MultiWriter in({uncompressed_.get(), gz_.get()});
    auto copied = io::Copy(in, *layer_->blob_);
    Status closed = gz_->Close();
    if (!copied) {
      pw_->CloseWithError(copied.error());
      return;
    }
    if (!closed) {
      pw_->CloseWithError(closed.error());
      return;
    }
    if (auto flushed = buffered_.Flush(); !flushed) {
      pw_->CloseWithError(flushed.error());
      return;
    }
    // Everything has reached the reader; record the values before it sees
    // the end.
    pw_->CloseWithError(platform::ErrorOf(CloseSource()));
  }

  std::shared_ptr<Layer> layer_;
  std::unique_ptr<image::HashState> uncompressed_;
  std::unique_ptr<image::HashState> compressed_;
  CountWriter count_;
  std::unique_ptr<io::PipeReader> pr_;
  std::unique_ptr<io::PipeWriter> pw_;
  // Compressed bytes go to the pipe, the compressed-data hash and the count.
  io::MultiWriter fanout_;
  io::BufferedWriter buffered_;
  std::unique_ptr<io::WriteCloser> gz_;
  std::thread worker_;
  bool closed_ = false;
};

Result<std::unique_ptr<io::ReadCloser>> Layer::Compressed() {
  {
    std::lock_guard lock(mu_);
    if (consumed_) return Unexpected(ErrAlreadyConsumed);
  }
  auto uncompressed = PW_TRY(image::Hasher("sha256"));
  auto compressed = PW_TRY(image::Hasher("sha256"));
  auto r = std::make_unique<CompressedReader>(shared_from_this(), std::move(uncompressed), std::move(compressed));
  PW_TRY(r->Init(options_.compression_level));
  r->Start();
  return std::unique_ptr<io::ReadCloser>(std::move(r));
}

}  // namespace quarrystack::stream
