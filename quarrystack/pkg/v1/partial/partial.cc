/*
 * Adapts minimal layer and image cores into full v1::Layer and v1::Image objects by filling in the
 * derived methods. Compressed layers gain Uncompressed by sniffing the blob's compression and
 * DiffID by hashing the decoded stream. Uncompressed layers gain a gzip Compressed and a digest
 * and size computed once. Compressed image cores resolve layers through manifest digests, and
 * uncompressed ones through configuration diff IDs, with a Docker schema 2 manifest built and
 * cached. Each wrapper exposes its core through Inner, so capability lookups such as the one in
 * Exists reach optional methods of the wrapped object.
 */
#include "quarrystack/pkg/v1/partial/partial.h"

#include <mutex>

#include "quarrystack/internal/compression/compression.h"
#include "quarrystack/internal/gzip/gzip.h"
#include "quarrystack/internal/zstd/zstd.h"

namespace quarrystack::v1::partial {

namespace io = platform::io;
namespace compression = ::quarrystack::internal::compression;
namespace gzip = ::quarrystack::internal::gzip;
namespace zstd = ::quarrystack::internal::zstd;
using platform::Result;
using platform::Status;
using platform::Unexpected;

namespace {

// Wraps a core that only serves compressed bytes; digest, media type, size and the compressed
// stream pass straight through.
class compressedLayerExtender final : public v1::Layer, public internal::Extender {
 public:
  explicit compressedLayerExtender(std::shared_ptr<CompressedLayer> inner) : inner_(std::move(inner)) {}

  Result<Hash> Digest() override { return inner_->Digest(); }
  Result<types::MediaType> MediaType() override { return inner_->MediaType(); }
  Result<int64_t> Size() override { return inner_->Size(); }
  Result<std::unique_ptr<io::ReadCloser>> Compressed() override { return inner_->Compressed(); }

  Result<std::unique_ptr<io::ReadCloser>> Uncompressed() override {
    std::unique_ptr<io::ReadCloser> blob = PW_TRY(inner_->Compressed());
    // The peeking reader delivers the examined bytes again, and closing it
    // closes the blob stream.
    auto peeked = compression::PeekCompression(std::move(blob));
    // The peeked reader is closed before the peek error is returned, so the blob stream is
    // released.
    if (peeked.error) {
      (void)peeked.reader->Close();
      return Unexpected(peeked.error);
    }
    std::unique_ptr<io::ReadCloser> rc = std::move(peeked.reader);
    // Each branch is handed the peeked reader, so the bytes used for detection are decoded along
    // with the rest.
    switch (peeked.compression) {
      case compression::Compression::kGzip:
        return gzip::UnzipReadCloser(std::move(rc));
      case compression::Compression::kZstd:
        return zstd::UnzipReadCloser(std::move(rc));
      default:
        // Matches neither signature: taken to be uncompressed already.
        return rc;
    }
  }

  Result<Hash> DiffID() override {
    // A core that already knows its diff ID answers directly; otherwise the diff ID is the SHA-256
    // of the whole decompressed stream, read again on every call because nothing is cached.
    if (auto* own = dynamic_cast<withDiffID*>(inner_.get())) return own->DiffID();
    std::unique_ptr<io::ReadCloser> rc = PW_TRY(Uncompressed());
    auto hs = SHA256(*rc);
    (void)rc->Close();  // only read for its digest
    if (!hs) return Unexpected(hs.error());
    return hs->first;
  }

  // Capability lookups see the wrapped core rather than this wrapper.
  internal::Capabilities Inner() const override { return internal::CapabilitiesOf(*inner_); }

 private:
  // Constant after construction.
  const std::shared_ptr<CompressedLayer> inner_;
};

// Wraps a core that only serves uncompressed bytes; each Compressed call gzips that stream afresh
// at best speed, and digest and size describe that gzip output.
class uncompressedLayerExtender final : public v1::Layer, public internal::Extender {
 public:
  explicit uncompressedLayerExtender(std::shared_ptr<UncompressedLayer> inner) : inner_(std::move(inner)) {}

  Result<Hash> DiffID() override { return inner_->DiffID(); }
  // The inner layer's, even though Compressed serves gzip data.
  Result<types::MediaType> MediaType() override { return inner_->MediaType(); }
  Result<std::unique_ptr<io::ReadCloser>> Uncompressed() override { return inner_->Uncompressed(); }

  Result<std::unique_ptr<io::ReadCloser>> Compressed() override {
    std::unique_ptr<io::ReadCloser> u = PW_TRY(inner_->Uncompressed());
    return gzip::ReadCloserLevel(std::move(u), gzip::kBestSpeed);
  }

  Result<Hash> Digest() override {
    // Digest and Size share one once_flag, so whichever comes first compresses and hashes the
    // layer for both; calling Size then Digest compresses it only once.
    std::call_once(once_, [this] { calcSizeHash(); });
    if (hashSizeError_) return Unexpected(hashSizeError_);
    return hash_;
  }

  Result<int64_t> Size() override {
    std::call_once(once_, [this] { calcSizeHash(); });
    if (hashSizeError_) return Unexpected(hashSizeError_);
    return size_;
  }

  internal::Capabilities Inner() const override { return internal::CapabilitiesOf(*inner_); }

 private:
  // Runs once per wrapper; a failure is kept and never retried.
  void calcSizeHash() {
    // Reads through this wrapper's own Compressed, and one pass gives both the digest and the
    // count of bytes read.
    auto rc = Compressed();
    if (!rc) {
      hashSizeError_ = rc.error();
      return;
    }
    auto hs = SHA256(**rc);
    (void)(*rc)->Close();  // only read for its digest
    if (!hs) {
      hashSizeError_ = hs.error();
      return;
    }
    hash_ = hs->first;
    size_ = hs->second;
  }

  // Constant after construction.
  const std::shared_ptr<UncompressedLayer> inner_;
  // Written once under once_; read only after once_ has completed.
  std::once_flag once_;
  Hash hash_;
  int64_t size_ = 0;
  // Empty on success; checked before hash_ or size_ is returned.
  platform::Error hashSizeError_;
};

// Image over a core that serves raw configuration, raw manifest and compressed layers by digest;
// parsed forms, digest and size come from partial helpers applied to this object.
class compressedImageExtender final : public v1::Image, public internal::Extender {
 public:
  explicit compressedImageExtender(std::shared_ptr<CompressedImageCore> core) : core_(std::move(core)) {}

  Result<types::MediaType> MediaType() override { return core_->MediaType(); }
  Result<std::string> RawConfigFile() override { return core_->RawConfigFile(); }
  Result<std::string> RawManifest() override { return core_->RawManifest(); }

  Result<Hash> Digest() override { return partial::Digest(*this); }
  Result<Hash> ConfigName() override { return partial::ConfigName(*this); }
  Result<v1::ConfigFile> ConfigFile() override { return partial::ConfigFile(*this); }
  Result<v1::Manifest> Manifest() override { return partial::Manifest(*this); }
  Result<int64_t> Size() override { return partial::Size(*this); }

  Result<std::shared_ptr<v1::Layer>> LayerByDigest(const Hash& h) override {
    std::shared_ptr<CompressedLayer> cl = PW_TRY(core_->LayerByDigest(h));
    return CompressedToLayer(std::move(cl));
  }

  Result<std::shared_ptr<v1::Layer>> LayerByDiffID(const Hash& h) override {
    // A diff ID is mapped to its blob digest through the image's own metadata, so every layer is
    // built from the core's compressed layer.
    Hash blob = PW_TRY(DiffIDToBlob(*this, h));
    return LayerByDigest(blob);
  }

  Result<std::vector<std::shared_ptr<v1::Layer>>> Layers() override {
    // Layers follow the order FSLayers gives, and any single failure aborts the whole list.
    std::vector<Hash> digests = PW_TRY(FSLayers(*this));
    std::vector<std::shared_ptr<v1::Layer>> out;
    out.reserve(digests.size());
    for (const Hash& h : digests) out.push_back(PW_TRY(LayerByDigest(h)));
    return out;
  }

  internal::Capabilities Inner() const override { return internal::CapabilitiesOf(*core_); }

 private:
  // Constant after construction.
  const std::shared_ptr<CompressedImageCore> core_;
};

// Image over a core that serves a raw configuration and uncompressed layers by diff ID; the
// manifest is built from them, and digest and size derive from that manifest.
class uncompressedImageExtender final : public v1::Image, public internal::Extender {
 public:
  explicit uncompressedImageExtender(std::shared_ptr<UncompressedImageCore> core) : core_(std::move(core)) {}

  Result<types::MediaType> MediaType() override { return core_->MediaType(); }
  Result<std::string> RawConfigFile() override { return core_->RawConfigFile(); }
  Result<v1::ConfigFile> ConfigFile() override { return partial::ConfigFile(*this); }
  Result<Hash> ConfigName() override { return partial::ConfigName(*this); }

  Result<v1::Manifest> Manifest() override {
    // The whole build runs under mu_, so concurrent first callers build it once; later calls
    // return a copy of the cached manifest.
    std::lock_guard<std::mutex> lock(mu_);
    if (manifest_) return *manifest_;

    std::string raw_config = PW_TRY(core_->RawConfigFile());
    // Config digest and size come from one hash of the raw bytes, e.g. a 120-byte configuration
    // gives Size 120 and that content's sha256 digest.
    auto cfg = PW_TRY(SHA256(*io::BytesReader::View(raw_config)));
    v1::Manifest m;
    m.SchemaVersion = 2;
    m.MediaType = types::DockerManifestV2;
    m.Config.MediaType = types::DockerConfig;
    m.Config.Size = cfg.second;
    m.Config.Digest = cfg.first;

    auto layers = PW_TRY(Layers());
    // Always present, so an image with no layers gets an empty array rather than no field, as the
    // empty image's manifest shows.
    m.Layers.emplace();
    m.Layers->reserve(layers.size());
    for (const auto& l : layers) m.Layers->push_back(PW_TRY(partial::Descriptor(*l)));

    // Cached only when fully built; any error above leaves manifest_ unset, so the next call tries
    // again.
    manifest_ = std::make_shared<const v1::Manifest>(std::move(m));
    return *manifest_;
  }

  Result<std::string> RawManifest() override { return partial::RawManifest(*this); }

  Result<Hash> Digest() override {
    // Digest and Size both measure the same marshalled manifest bytes.
    std::string raw = PW_TRY(RawManifest());
    auto hs = PW_TRY(SHA256(*io::BytesReader::View(raw)));
    return hs.first;
  }

  Result<int64_t> Size() override {
    std::string raw = PW_TRY(RawManifest());
    return static_cast<int64_t>(raw.size());
  }

  Result<std::vector<std::shared_ptr<v1::Layer>>> Layers() override {
    // Layers follow the configuration's diff IDs in order, so a configuration without them yields
    // an empty list.
    std::vector<Hash> diff_ids = PW_TRY(DiffIDs(*this));
    std::vector<std::shared_ptr<v1::Layer>> out;
    out.reserve(diff_ids.size());
    for (const Hash& h : diff_ids) out.push_back(PW_TRY(LayerByDiffID(h)));
    return out;
  }

  Result<std::shared_ptr<v1::Layer>> LayerByDiffID(const Hash& h) override {
    std::shared_ptr<UncompressedLayer> ul = PW_TRY(core_->LayerByDiffID(h));
    return UncompressedToLayer(std::move(ul));
  }

  Result<std::shared_ptr<v1::Layer>> LayerByDigest(const Hash& h) override {
    // The blob digest is mapped back to a diff ID through the image's metadata, and a digest not
    // found there fails before the core is asked.
    Hash diff_id = PW_TRY(BlobToDiffID(*this, h));
    return LayerByDiffID(diff_id);
  }

  internal::Capabilities Inner() const override { return internal::CapabilitiesOf(*core_); }

 private:
  // Constant after construction.
  const std::shared_ptr<UncompressedImageCore> core_;
  std::mutex mu_;
  // Guarded by mu_. Absent until the first successful Manifest, then fixed.
  std::shared_ptr<const v1::Manifest> manifest_;
};

// Reads a blob shared with its layer; closing does nothing.
class SharedBytesReader final : public io::ReadCloser {
 public:
  // Holding the shared pointer keeps the string alive as long as the view reader that points into
  // it; data_ is declared first so it is set before reader_ is built from it.
  explicit SharedBytesReader(std::shared_ptr<const std::string> data)
      : data_(std::move(data)), reader_(io::BytesReader::View(*data_)) {}
  Result<size_t> Read(std::span<char> buf) override { return reader_->Read(buf); }
  Status Close() override { return platform::Ok(); }

 private:
  std::shared_ptr<const std::string> data_;
  std::unique_ptr<io::BytesReader> reader_;
};

// Presents raw configuration bytes as a layer: the same bytes serve as both compressed and
// uncompressed content, so digest and diff ID are the one given hash.
class configLayer final : public v1::Layer {
 public:
  configLayer(Hash hash, std::string content)
      : hash_(std::move(hash)), content_(std::make_shared<const std::string>(std::move(content))) {}

  Result<Hash> Digest() override { return hash_; }
  Result<Hash> DiffID() override { return hash_; }
  Result<std::unique_ptr<io::ReadCloser>> Compressed() override {
    return std::make_unique<SharedBytesReader>(content_);
  }
  Result<std::unique_ptr<io::ReadCloser>> Uncompressed() override {
    return std::make_unique<SharedBytesReader>(content_);
  }
  // The byte length of the stored content, independent of the hash.
  Result<int64_t> Size() override { return static_cast<int64_t>(content_->size()); }
  // Always the OCI configuration type, whatever the manifest says.
  Result<types::MediaType> MediaType() override { return types::MediaType(types::OCIConfig); }

 private:
  // Constant after construction; safe for concurrent use.
  const Hash hash_;
  const std::shared_ptr<const std::string> content_;
};

}  // namespace

std::shared_ptr<v1::Layer> CompressedToLayer(std::shared_ptr<CompressedLayer> inner) {
  return std::make_shared<compressedLayerExtender>(std::move(inner));
}

// Each call makes a new wrapper with its own once_flag, so wrapping the same core twice hashes it
// twice.
std::shared_ptr<v1::Layer> UncompressedToLayer(std::shared_ptr<UncompressedLayer> inner) {
  return std::make_shared<uncompressedLayerExtender>(std::move(inner));
}

std::shared_ptr<v1::Image> CompressedToImage(std::shared_ptr<CompressedImageCore> core) {
  return std::make_shared<compressedImageExtender>(std::move(core));
}

std::shared_ptr<v1::Image> UncompressedToImage(std::shared_ptr<UncompressedImageCore> core) {
  return std::make_shared<uncompressedImageExtender>(std::move(core));
}

// The hash is stored as given and is not compared with content.
std::shared_ptr<v1::Layer> internal::NewConfigLayer(Hash hash, std::string content) {
  return std::make_shared<configLayer>(std::move(hash), std::move(content));
}

Result<bool> Exists(v1::Layer& l) {
  // The wrapped object's exists capability is used when present; otherwise a stream that opens
  // counts as existing and is closed at once, while a failure to open is returned as an error
  // rather than false.
  if (auto* e = internal::CapabilitiesOf(l).exists) return e->Exists();
  std::unique_ptr<io::ReadCloser> rc = PW_TRY(l.Compressed());
  (void)rc->Close();
  return true;
}

}  // namespace quarrystack::v1::partial
