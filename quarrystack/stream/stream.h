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
// How a streaming layer compresses and describes its blob. A plain record:
// its members are independent.
struct LayerOptions {
  image::MediaType media_type = image::kDockerGzipLayer;
  int compression_level = 1;  // gzip level
};

class Layer final : public image::Layer, public std::enable_shared_from_this<Layer> {
 public:
  struct Private {};
  Layer(Private, std::unique_ptr<platform::io::ReadCloser> blob, LayerOptions options);

  // ErrNotYetComputed until consumed.
  platform::Result<image::Hash> Digest() override;
  platform::Result<image::Hash> DiffID() override;
  platform::Result<int64_t> Size() override;
  platform::Result<image::MediaType> MediaType() override { return options_.media_type; }

  // A stream of the gzip form of the source, made by
  // a worker thread as it is read. Closing it stops the worker (if the end
  // was not reached), closes the source and sets the digests, DiffID and
  // size, which describe the data processed. The reader must read it to the
  // end or close it. ErrAlreadyConsumed once consumed.
  platform::Result<std::unique_ptr<platform::io::ReadCloser>> Compressed() override;
  // Always fails: the source is read only through Compressed.
  platform::Result<std::unique_ptr<platform::io::ReadCloser>> Uncompressed() override;

 private:
  friend class CompressedReader;
  // Records the values; sets consumed.
  platform::Status Finalize(const image::HashState& uncompressed, const image::HashState& compressed, int64_t n);

  // Constant after construction.
  const std::shared_ptr<platform::io::ReadCloser> blob_;
  const LayerOptions options_;

  std::mutex mu_;
  // Guarded by mu_.
  bool consumed_ = false;
  std::optional<image::Hash> digest_;
  std::optional<image::Hash> diff_id_;
  int64_t size_ = 0;
};

// A streaming layer over blob.
// REQUIRES: blob != nullptr.
std::shared_ptr<Layer> NewLayer(std::unique_ptr<platform::io::ReadCloser> blob, LayerOptions options = {});

}  // namespace quarrystack::stream
