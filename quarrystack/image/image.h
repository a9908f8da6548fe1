// The interface through which images are read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "quarrystack/image/config_file.h"
#include "quarrystack/image/hash.h"
#include "quarrystack/image/layer.h"
#include "quarrystack/image/manifest.h"
#include "quarrystack/image/media_type.h"

namespace quarrystack::image {

// An image: a manifest, a configuration and layers. Records are returned by
// value (the caller's own copy); raw documents as their exact bytes.
// Implementations say whether they are safe for concurrent use.
class Image {
 public:
  virtual ~Image() = default;
  // Bottom layer first.
  virtual platform::Result<std::vector<std::shared_ptr<Layer>>> Layers() = 0;
  virtual platform::Result<image::MediaType> MediaType() = 0;
  // Bytes of the raw manifest.
  virtual platform::Result<int64_t> Size() = 0;
  // The Hash of the raw configuration.
  virtual platform::Result<Hash> ConfigName() = 0;
  virtual platform::Result<image::ConfigFile> ConfigFile() = 0;
  virtual platform::Result<std::string> RawConfigFile() = 0;
  // The Hash of the raw manifest.
  virtual platform::Result<Hash> Digest() = 0;
  virtual platform::Result<image::Manifest> Manifest() = 0;
  virtual platform::Result<std::string> RawManifest() = 0;
  virtual platform::Result<std::shared_ptr<Layer>> LayerByDigest(const Hash& h) = 0;
  virtual platform::Result<std::shared_ptr<Layer>> LayerByDiffID(const Hash& h) = 0;
};

}  // namespace quarrystack::image
