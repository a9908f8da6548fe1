/*
 * Builds layers and images in memory for tests. Seeded random bytes inside a one-file tar form
 * layer content. The Memory layer and image cores serve fixed bytes and documents and count each
 * call in a shared CallCounts. RandomLayer and RandomImage wrap these cores through the partial
 * library into full layers and images.
 */
#include "testsupport/images/images.h"

#include <cstring>
#include <random>

#include <fmt/format.h>

#include "platform/json/bind.h"

namespace testsupport::images {

namespace io = platform::io;
using platform::Result;

namespace {

// Reads bytes shared with their owner; closing only counts.
class SharedReader final : public io::ReadCloser {
 public:
  // data_ is initialised before r_, so r_ views bytes that this reader keeps alive even after its
  // layer is gone.
  SharedReader(std::shared_ptr<const std::string> data, std::shared_ptr<CallCounts> counts)
      : data_(std::move(data)), counts_(std::move(counts)), r_(io::BytesReader::View(*data_)) {}
  Result<size_t> Read(std::span<char> buf) override { return r_->Read(buf); }
  platform::Status Close() override {
    ++counts_->closes;
    return platform::Ok();
  }

 private:
  std::shared_ptr<const std::string> data_;
  std::shared_ptr<CallCounts> counts_;
  std::unique_ptr<io::BytesReader> r_;
};

void PutOctal(char* field, size_t width, uint64_t v) {
  // width-1 octal digits, zero-padded, then NUL.
  std::string s = fmt::format("{:0{}o}", v, width - 1);
  std::memcpy(field, s.data(), width - 1);
  field[width - 1] = '\0';
}

}  // namespace

std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  // Each draw fills eight bytes in host byte order, and the last draw copies only what is left: n
  // = 10 takes two draws and uses 2 bytes of the second.
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return out;
}

std::string TarWithFile(const std::string& name, const std::string& content) {
  char h[512] = {};
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  PutOctal(h + 100, 8, 0644);
  PutOctal(h + 108, 8, 0);
  PutOctal(h + 116, 8, 0);
  PutOctal(h + 124, 12, content.size());
  PutOctal(h + 136, 12, 0);
  h[156] = '0';
  std::memcpy(h + 257, "ustar\0" "00", 8);
  // The checksum is summed with its own field filled with spaces, then written as six octal
  // digits, a NUL and a space.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(h + 148, chk.data(), 6);
  h[154] = '\0';
  h[155] = ' ';
  std::string out(h, sizeof h);
  out += content;
  // Content is padded to a whole 512-byte block and followed by two zero blocks that end the
  // archive: 1000 bytes of content give 512 + 1000 + 24 + 1024 = 2560 bytes.
  out.append((512 - content.size() % 512) % 512, '\0');
  out.append(1024, '\0');
  return out;
}

// Reading from memory is assumed not to fail; only the hash, the first element of the returned
// pair, is kept.
image::Hash Sha256Of(std::string_view data) { return image::SHA256(*io::BytesReader::View(data)).value().first; }

// digest_ can hash *blob_ because blob_ is declared, and therefore initialised, first; a null
// counts gets a private CallCounts.
MemoryCompressedLayer::MemoryCompressedLayer(std::string blob, image::MediaType media_type,
                                             std::shared_ptr<CallCounts> counts)
    : blob_(std::make_shared<const std::string>(std::move(blob))),
      media_type_(std::move(media_type)),
      digest_(Sha256Of(*blob_)),
      counts_(counts ? std::move(counts) : std::make_shared<CallCounts>()) {}

Result<std::unique_ptr<io::ReadCloser>> MemoryCompressedLayer::Compressed() {
  // Each call counts once and opens a fresh reader positioned at the start of the blob.
  ++counts_->compressed;
  return std::make_unique<SharedReader>(blob_, counts_);
}

MemoryUncompressedLayer::MemoryUncompressedLayer(std::string tar, image::MediaType media_type,
                                                 std::shared_ptr<CallCounts> counts)
    : tar_(std::make_shared<const std::string>(std::move(tar))),
      media_type_(std::move(media_type)),
      diff_id_(Sha256Of(*tar_)),
      counts_(counts ? std::move(counts) : std::make_shared<CallCounts>()) {}

Result<std::unique_ptr<io::ReadCloser>> MemoryUncompressedLayer::Uncompressed() {
  ++counts_->uncompressed;
  return std::make_unique<SharedReader>(tar_, counts_);
}

Result<std::shared_ptr<quarrystack::partial::CompressedLayer>> MemoryCompressedImage::LayerByDigest(const image::Hash& h) {
  auto it = layers.find(h);
  // A digest that is not in layers yields an error, not a null layer.
  if (it == layers.end()) return platform::Unexpected(platform::Errorf("no layer {}", h));
  return it->second;
}

Result<std::string> MemoryCompressedImage::RawConfigFile() {
  ++counts->raw_config;
  return raw_config;
}

Result<std::string> MemoryCompressedImage::RawManifest() {
  ++counts->raw_manifest;
  return raw_manifest;
}

Result<std::shared_ptr<quarrystack::partial::UncompressedLayer>> MemoryUncompressedImage::LayerByDiffID(const image::Hash& h) {
  auto it = layers.find(h);
  if (it == layers.end()) return platform::Unexpected(platform::Errorf("no layer {}", h));
  return it->second;
}

Result<std::string> MemoryUncompressedImage::RawConfigFile() {
  ++counts->raw_config;
  return raw_config;
}

namespace {

std::shared_ptr<MemoryUncompressedLayer> RandomCore(int64_t size, uint64_t seed) {
  // The file name carries the seed, so layers from different seeds differ even when size is 0.
  std::string tar = TarWithFile(fmt::format("random_file_{}.bin", seed), RandomBytes(size, seed));
  return std::make_shared<MemoryUncompressedLayer>(std::move(tar), image::kDockerGzipLayer);
}

}  // namespace

std::shared_ptr<image::Layer> RandomLayer(int64_t size, uint64_t seed) {
  return quarrystack::partial::UncompressedToLayer(RandomCore(size, seed));
}

std::shared_ptr<image::Image> RandomImage(int64_t size, int layers, uint64_t seed) {
  auto core = std::make_shared<MemoryUncompressedImage>();
  image::ConfigFile cfg;
  cfg.architecture = "amd64";
  cfg.os = "linux";
  cfg.root_fs.type = "layers";
  // The list is engaged even for zero layers, so diff_ids is set in every case.
  cfg.root_fs.diff_ids.emplace();
  for (int i = 0; i < layers; ++i) {
    // Layer i is seeded with seed * 1000 + i, so seed 7 gives layers seeded 7000, 7001 and 7002.
    auto l = RandomCore(size, seed * 1000 + static_cast<uint64_t>(i));
    image::Hash diff_id = l->DiffID().value();
    cfg.root_fs.diff_ids->push_back(diff_id);
    cfg.history.push_back(image::History{.author = "random", .created_by = fmt::format("layer {}", i)});
    core->layers[diff_id] = std::move(l);
  }
  core->raw_config = platform::json::Marshal(cfg).value();
  return quarrystack::partial::UncompressedToImage(std::move(core));
}

}  // namespace testsupport::images
