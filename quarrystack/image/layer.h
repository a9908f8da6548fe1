// The interface through which layers are read.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/error.h"
#include "platform/io.h"
#include "quarrystack/image/hash.h"
#include "quarrystack/image/media_type.h"

namespace quarrystack::image {

// One layer of an image: a compressed blob (as a registry stores it) and the
// uncompressed tar stream it holds. Layers are shared between views, so they
// are held by std::shared_ptr. Each stream returned is new and owned (and
// closed) by the caller. Implementations say whether they are safe for
// concurrent use.
class Layer {
 public:
  virtual ~Layer() = default;
  // The Hash of the compressed blob.
  virtual platform::Result<Hash> Digest() = 0;
  // The Hash of the uncompressed tar stream.
  virtual platform::Result<Hash> DiffID() = 0;
  virtual platform::Result<std::unique_ptr<platform::io::ReadCloser>> Compressed() = 0;
  virtual platform::Result<std::unique_ptr<platform::io::ReadCloser>> Uncompressed() = 0;
  // Bytes of the compressed blob.
  virtual platform::Result<int64_t> Size() = 0;
  virtual platform::Result<image::MediaType> MediaType() = 0;
};

}  // namespace quarrystack::image
