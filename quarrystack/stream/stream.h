// A layer made from a stream that can be read only once (standard input, a
// pipe): it compresses while its blob is being read (uploaded), and knows
// its digests and size only afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"
#include "quarrystack/image/hash.h"
#include "quarrystack/image/layer.h"
#include "quarrystack/image/media_type.h"

namespace quarrystack::stream {

inline constexpr platform::SentinelError ErrNotYetComputed{"value not computed until stream is consumed"};
inline constexpr platform::SentinelError ErrAlreadyConsumed{"stream was already consumed"};

// Size of the buffer between the compressor and the pipe to the reader.
inline constexpr size_t kCompressedBufferSize = 131072;

// The streaming layer. Fresh (values unknown, Compressed allowed) until its
// compressed stream has been consumed; then consumed for good (values set,
// Compressed refused).
//
// Thread safety: Digest, DiffID and Size may be called from any task while
// the stream is read. Compressed is to be called once: the source can be
// read only once.
class Layer final : public image::Layer, public std::enable_shared_from_this<Layer> {
 public:
  using Option = std::function<void(Layer&)>;

  struct Private {};
  Layer(Private, std::unique_ptr<platform::io::ReadCloser> blob);

  // ErrNotYetComputed until consumed.
  platform::Result<image::Hash> Digest() override;
  platform::Result<image::Hash> DiffID() override;
  platform::Result<int64_t> Size() override;
  platform::Result<image::MediaType> MediaType() override { return mediaType_; }

  // A stream of the gzip form of the source (level `compression`), made by
  // a worker thread as it is read. Closing it stops the worker (if the end
  // was not reached), closes the source and sets the digests, DiffID and
  // size, which describe the data processed. The reader must read it to the
  // end or close it. ErrAlreadyConsumed once consumed.
  platform::Result<std::unique_ptr<platform::io::ReadCloser>> Compressed() override;
  // Always fails: the source is read only through Compressed.
  platform::Result<std::unique_ptr<platform::io::ReadCloser>> Uncompressed() override;

  // Settings; changed only by options, before Compressed.
  int compression = 1;  // gzip level
  void SetMediaType(image::MediaType m) { mediaType_ = std::move(m); }

 private:
  friend class CompressedReader;
  // Records the values; sets consumed.
  platform::Status finalize(const image::HashState& uncompressed, const image::HashState& compressed, int64_t n);

  std::shared_ptr<platform::io::ReadCloser> blob_;
  image::MediaType mediaType_ = image::kDockerGzipLayer;

  std::mutex mu_;
  // Guarded by mu_.
  bool consumed_ = false;
  std::optional<image::Hash> digest_;
  std::optional<image::Hash> diffID_;
  int64_t size_ = 0;
};

// Sets the layer's media type.
Layer::Option WithMediaType(image::MediaType mediaType);

// A streaming layer over blob, with gzip level 1 and media type
// kDockerGzipLayer unless an option changes them.
// REQUIRES: blob != nullptr.
std::shared_ptr<Layer> NewLayer(std::unique_ptr<platform::io::ReadCloser> blob,
                                const std::vector<Layer::Option>& opts = {});

}  // namespace quarrystack::stream
