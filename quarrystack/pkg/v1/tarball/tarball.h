// Layers made from tar archives: a file on disk, or anything that can be
// opened again and again. The layer reads its source when it is made, to
// learn its digests and size, and once more for every stream it hands out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"
#include "quarrystack/internal/compression/compression.h"
#include "quarrystack/internal/estargz/estargz.h"
#include "quarrystack/pkg/v1/hash.h"
#include "quarrystack/pkg/v1/layer.h"
#include "quarrystack/pkg/v1/manifest.h"
#include "quarrystack/pkg/v1/partial/partial.h"
#include "quarrystack/pkg/v1/types/types.h"

namespace quarrystack::v1::tarball {

// The switch that turns on the eStargz form: exactly "1" enables it.
inline constexpr char kEstargzEnv[] = "QSTK_EXPERIMENT_ESTARGZ";

// The archive layer. Made only by LayerFromOpener/LayerFromFile; options see
// and change its fields before its digests are computed.
//
// Thread safety: immutable after creation and safe for concurrent use,
// except in the eStargz form, where opening and closing a compressed stream
// rewrite `annotations` and `diffID`: open its streams from one task at a
// time.
class layer final : public v1::Layer, public partial::withDescriptor, public std::enable_shared_from_this<layer> {
 public:
  struct Private {};
  explicit layer(Private) {}

  platform::Result<Hash> Digest() override { return digest; }
  platform::Result<Hash> DiffID() override { return diffID; }
  platform::Result<int64_t> Size() override { return size; }
  platform::Result<types::MediaType> MediaType() override { return mediaType; }
  platform::Result<std::unique_ptr<platform::io::ReadCloser>> Compressed() override { return compressedopener(); }
  platform::Result<std::unique_ptr<platform::io::ReadCloser>> Uncompressed() override {
    return uncompressedopener();
  }
  platform::Result<v1::Descriptor> Descriptor() override;

  Hash digest;
  Hash diffID;
  int64_t size = 0;
  platform::io::Opener compressedopener;
  platform::io::Opener uncompressedopener;
  internal::compression::Compression compression = internal::compression::Compression::kGzip;
  int compressionLevel = 1;
  std::map<std::string, std::string> annotations;
  std::vector<internal::estargz::Option> estgzopts;
  types::MediaType mediaType = types::DockerGzipLayer;
};

using LayerOption = std::function<void(layer&)>;

// Sets the layer's media type.
LayerOption WithMediaType(types::MediaType mediaType);

// Serves the blob in the eStargz form: the layer's uncompressed stream is
// converted on every opening of the compressed stream, which also sets the
// "containerd.io/snapshot/stargz/toc.digest" annotation and, when that
// stream is closed, the DiffID. Applied first by LayerFromOpener when
// QSTK_EXPERIMENT_ESTARGZ is "1".
LayerOption WithEstargz();

// A layer whose source is the file at path, opened anew for every read.
platform::Result<std::shared_ptr<v1::Layer>> LayerFromFile(const std::string& path,
                                                           std::vector<LayerOption> opts = {});

// A layer whose source is opened by `opener` (gzip, zstd or plain tar data,
// detected by its first bytes). Compressed data is served as it is; plain
// data is compressed here (gzip at level 1 unless an option says otherwise).
// Reads the source fully twice to compute the digest, size and DiffID.
platform::Result<std::shared_ptr<v1::Layer>> LayerFromOpener(platform::io::Opener opener,
                                                             std::vector<LayerOption> opts = {});

}  // namespace quarrystack::v1::tarball
