// In-memory layers and images for tests: cores over fixed bytes, and random
// tar layers and images built from them (the same for the same seed).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "quarrystack/image/image.h"
#include "quarrystack/image/layer.h"
#include "quarrystack/partial/partial.h"
#include "quarrystack/image/media_type.h"

namespace testsupport::images {

namespace image = quarrystack::image;

// n pseudo-random bytes from seed.
std::string RandomBytes(size_t n, uint64_t seed);

// A tar archive (ustar) holding one regular file `name` with `content`.
std::string TarWithFile(const std::string& name, const std::string& content);

// SHA-256 of bytes held in memory.
image::Hash Sha256Of(std::string_view data);

// Counts how often each operation of a core ran; shared with the tests.
struct CallCounts {
  std::atomic<int> closes{0};
  std::atomic<int> compressed{0};
  std::atomic<int> uncompressed{0};
  std::atomic<int> raw_config{0};
  std::atomic<int> raw_manifest{0};
};

// A compressed layer over a fixed blob; digest and size are the blob's.
// Safe for concurrent use.
class MemoryCompressedLayer : public quarrystack::partial::CompressedLayer {
 public:
  MemoryCompressedLayer(std::string blob, image::MediaType media_type,
                        std::shared_ptr<CallCounts> counts = nullptr);
  platform::Result<std::unique_ptr<platform::io::ReadCloser>> Compressed() override;
  platform::Result<image::Hash> Digest() override { return digest_; }
  platform::Result<image::MediaType> MediaType() override { return media_type_; }
  platform::Result<int64_t> Size() override { return static_cast<int64_t>(blob_->size()); }

 private:
  const std::shared_ptr<const std::string> blob_;
  const image::MediaType media_type_;
  const image::Hash digest_;
  const std::shared_ptr<CallCounts> counts_;
};

// An uncompressed layer over a fixed tar stream. Safe for concurrent use.
class MemoryUncompressedLayer : public quarrystack::partial::UncompressedLayer {
 public:
  MemoryUncompressedLayer(std::string tar, image::MediaType media_type,
                          std::shared_ptr<CallCounts> counts = nullptr);
  platform::Result<image::Hash> DiffID() override { return diff_id_; }
  platform::Result<image::MediaType> MediaType() override { return media_type_; }
  platform::Result<std::unique_ptr<platform::io::ReadCloser>> Uncompressed() override;

 private:
  const std::shared_ptr<const std::string> tar_;
  const image::MediaType media_type_;
  const image::Hash diff_id_;
  const std::shared_ptr<CallCounts> counts_;
};

// A compressed image core over fixed documents and layers keyed by digest.
// Safe for concurrent use once filled.
struct MemoryCompressedImage : quarrystack::partial::CompressedImageCore {
  std::string raw_manifest;
  std::string raw_config;
  image::MediaType media_type = image::kDockerManifestV2;
  std::map<image::Hash, std::shared_ptr<quarrystack::partial::CompressedLayer>> layers;
  std::shared_ptr<CallCounts> counts = std::make_shared<CallCounts>();

  platform::Result<std::shared_ptr<quarrystack::partial::CompressedLayer>> LayerByDigest(const image::Hash& h) override;
  platform::Result<image::MediaType> MediaType() override { return media_type; }
  platform::Result<std::string> RawConfigFile() override;
  platform::Result<std::string> RawManifest() override;
};

// An uncompressed image core over a fixed configuration and layers keyed by
// DiffID. Safe for concurrent use once filled.
struct MemoryUncompressedImage : quarrystack::partial::UncompressedImageCore {
  std::string raw_config;
  image::MediaType media_type = image::kDockerManifestV2;
  std::map<image::Hash, std::shared_ptr<quarrystack::partial::UncompressedLayer>> layers;
  std::shared_ptr<CallCounts> counts = std::make_shared<CallCounts>();

  platform::Result<std::shared_ptr<quarrystack::partial::UncompressedLayer>> LayerByDiffID(const image::Hash& h) override;
  platform::Result<image::MediaType> MediaType() override { return media_type; }
  platform::Result<std::string> RawConfigFile() override;
};

// A layer whose uncompressed form is a tar of one file of `size` random
// bytes; Compressed is its gzip form, media type kDockerGzipLayer.
std::shared_ptr<image::Layer> RandomLayer(int64_t size, uint64_t seed);

// An image of `layers` random layers of `size` bytes each, with a Docker
// manifest made on first use, a linux/amd64 configuration, one history entry
// and one DiffID per layer.
std::shared_ptr<image::Image> RandomImage(int64_t size, int layers, uint64_t seed);

}  // namespace testsupport::images
