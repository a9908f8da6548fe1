/*
 * Completes the small core interfaces into full image::Layer and image::Image values by wrapping
 * each core in a private extender. Each extender forwards what its core provides and derives the
 * rest, either through the partial:: derivation templates or by decompressing, compressing and
 * hashing streams. The compressed-layer wrapper detects the blob's compression on every
 * Uncompressed call. The uncompressed-layer wrapper gzips the tar and hashes the result once per
 * wrapper. Image wrappers map between blob digests and DiffIDs by position to serve lookups the
 * core lacks. Every extender implements internal::Extender, so capability lookups such as Exists
 * reach the wrapped core.
 */
#include "quarrystack/partial/partial.h"

#include <algorithm>
#include <mutex>

#include "quarrystack/compression/compression.h"
#include "quarrystack/compression/gzip.h"
#include "quarrystack/compression/zstd.h"

namespace quarrystack::partial {

namespace io = platform::io;
namespace compression = ::quarrystack::compression;
namespace gzip = ::quarrystack::compression::gzip;
namespace zstd = ::quarrystack::compression::zstd;
using platform::Result;
using platform::Status;
using platform::Unexpected;

namespace {

// Keeps no state. Digest, MediaType, Size and Compressed come straight from the inner layer, while
// Uncompressed and DiffID are recomputed from a new blob stream on every call.
class CompressedLayerExtender final : public image::Layer, public internal::Extender {
 public:
  explicit CompressedLayerExtender(std::shared_ptr<CompressedLayer> inner) : inner_(std::move(inner)) {}

  Result<image::Hash> Digest() override { return inner_->Digest(); }
  Result<image::MediaType> MediaType() override { return inner_->MediaType(); }
  Result<int64_t> Size() override { return inner_->Size(); }
  Result<std::unique_ptr<io::ReadCloser>> Compressed() override { return inner_->Compressed(); }

  Result<std::unique_ptr<io::ReadCloser>> Uncompressed() override {
    // Each call opens a new blob stream from the inner layer, so separate Uncompressed streams
    // never share a position.
    std::unique_ptr<io::ReadCloser> blob = PW_TRY(inner_->Compressed());
    // The peeking reader delivers the examined bytes again, and closing it
    // closes the blob stream.
    auto peeked = PW_TRY(compression::PeekCompression(std::move(blob)));
    std::unique_ptr<io::ReadCloser> rc = std::move(peeked.reader);
    // Only the peeked leading bytes decide the branch, so an empty blob, or one too short to hold
    // a whole signature, takes the default branch and is returned as it is.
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

  Result<image::Hash> DiffID() override {
    // Asked of the inner layer itself, so a source that records its DiffID is never opened or
    // decompressed to produce it.
    if (auto* own = dynamic_cast<DiffIdProvider*>(inner_.get())) return own->DiffID();
    std::unique_ptr<io::ReadCloser> rc = PW_TRY(Uncompressed());
    // image::SHA256 yields the hash and the byte count; only the hash is the DiffID.
    auto hs = image::SHA256(*rc);
    rc->Close().IgnoreError();  // only read for its digest
    // Checked only after Close, so a failed read still releases the decompressed stream and,
    // through it, the blob stream.
    if (!hs) return Unexpected(hs.error());
    return hs->first;
  }

  // Reports the wrapped core's capabilities rather than this wrapper's, which is how Descriptor
  // and Exists find a source's own implementations through the wrapper.
  internal::Capabilities Inner() const override { return internal::CapabilitiesOf(*inner_); }

 private:
  // Constant after construction.
  const std::shared_ptr<CompressedLayer> inner_;
};

// Produces the compressed form on demand. Digest and Size both need the whole gzip output, so they
// share one computation guarded by once_ and stored in the fields below.
class UncompressedLayerExtender final : public image::Layer, public internal::Extender {
 public:
  explicit UncompressedLayerExtender(std::shared_ptr<UncompressedLayer> inner) : inner_(std::move(inner)) {}

  Result<image::Hash> DiffID() override { return inner_->DiffID(); }
  // The inner layer's, even though Compressed serves gzip data.
  Result<image::MediaType> MediaType() override { return inner_->MediaType(); }
  Result<std::unique_ptr<io::ReadCloser>> Uncompressed() override { return inner_->Uncompressed(); }

  Result<std::unique_ptr<io::ReadCloser>> Compressed() override {
    std::unique_ptr<io::ReadCloser> u = PW_TRY(inner_->Uncompressed());
    // Recompresses from a new uncompressed stream on every call. The cached Digest and Size come
    // from an earlier pass through this same path.
    return gzip::ReadCloserLevel(std::move(u), gzip::kBestSpeed);
  }

  Result<image::Hash> Digest() override {
    // std::call_once runs CalcSizeHash once, even when Digest and Size race; other callers block
    // until it finishes and then read the stored fields.
    std::call_once(once_, [this] { CalcSizeHash(); });
    // A stored failure is handed to every later caller of Digest or Size on this wrapper; it is
    // never recomputed.
    if (hash_size_error_) return Unexpected(hash_size_error_);
    return hash_;
  }

  Result<int64_t> Size() override {
    std::call_once(once_, [this] { CalcSizeHash(); });
    if (hash_size_error_) return Unexpected(hash_size_error_);
    return size_;
  }

  internal::Capabilities Inner() const override { return internal::CapabilitiesOf(*inner_); }

 private:
  // Runs once per wrapper; a failure is kept and never retried.
  void CalcSizeHash() {
    // Goes through Compressed, so the digest and size describe exactly the stream an upload would
    // read.
    auto rc = Compressed();
    if (!rc) {
      hash_size_error_ = rc.error();
      return;
    }
    auto hs = image::SHA256(**rc);
    (*rc)->Close().IgnoreError();  // only read for its digest
    // The stream is closed before the result is checked, so the inner uncompressed stream is
    // released on both paths.
    if (!hs) {
      hash_size_error_ = hs.error();
      return;
    }
    hash_ = hs->first;
    // Example: for a tar whose gzip form is 300 bytes, size_ becomes 300 and hash_ the SHA-256 of
    // those 300 bytes.
    size_ = hs->second;
  }

  // Constant after construction.
  const std::shared_ptr<UncompressedLayer> inner_;
  // Written once under once_; read only after once_ has completed.
  std::once_flag once_;
  image::Hash hash_;
  int64_t size_ = 0;
  // Tested for truth by Digest and Size; left default-constructed when the computation succeeds.
  platform::Error hash_size_error_;
};

// Keeps nothing. Digest, Size, Manifest, ConfigFile and the layer list are re-derived from the
// core's raw documents on every call.
class CompressedImageExtender final : public image::Image, public internal::Extender {
 public:
  explicit CompressedImageExtender(std::shared_ptr<CompressedImageCore> core) : core_(std::move(core)) {}

  Result<image::MediaType> MediaType() override { return core_->MediaType(); }
  Result<std::string> RawConfigFile() override { return core_->RawConfigFile(); }
  Result<std::string> RawManifest() override { return core_->RawManifest(); }

  // The partial:: prefix selects the free derivation templates rather than recursing into the
  // member of the same name.
  Result<image::Hash> Digest() override { return partial::Digest(*this); }
  Result<image::Hash> ConfigName() override { return partial::ConfigName(*this); }
  Result<image::ConfigFile> ConfigFile() override { return partial::ConfigFile(*this); }
  Result<image::Manifest> Manifest() override { return partial::Manifest(*this); }
  Result<int64_t> Size() override { return partial::Size(*this); }

  Result<std::shared_ptr<image::Layer>> LayerByDigest(const image::Hash& h) override {
    std::shared_ptr<CompressedLayer> cl = PW_TRY(core_->LayerByDigest(h));
    return CompressedToLayer(std::move(cl));
  }

  // The core only looks up by blob digest, so a DiffID is first mapped to its blob by position.
  // That re-reads both the manifest and the configuration and fails if their layer counts differ.
  Result<std::shared_ptr<image::Layer>> LayerByDiffID(const image::Hash& h) override {
    image::Hash blob = PW_TRY(DiffIDToBlob(*this, h));
    return LayerByDigest(blob);
  }

  Result<std::vector<std::shared_ptr<image::Layer>>> Layers() override {
    std::vector<image::Hash> digests = PW_TRY(FSLayers(*this));
    std::vector<std::shared_ptr<image::Layer>> out;
    out.reserve(digests.size());
    // The first layer that cannot be found ends the loop with its error; no partial list is
    // returned.
    for (const image::Hash& h : digests) out.push_back(PW_TRY(LayerByDigest(h)));
    return out;
  }

  internal::Capabilities Inner() const override { return internal::CapabilitiesOf(*core_); }

 private:
  // Constant after construction.
  const std::shared_ptr<CompressedImageCore> core_;
};

// Builds its own manifest from the configuration and the layers. RawManifest, Digest and Size all
// derive from that one cached record.
class UncompressedImageExtender final : public image::Image, public internal::Extender {
 public:
  explicit UncompressedImageExtender(std::shared_ptr<UncompressedImageCore> core) : core_(std::move(core)) {}

  Result<image::MediaType> MediaType() override { return core_->MediaType(); }
  Result<std::string> RawConfigFile() override { return core_->RawConfigFile(); }
  Result<image::ConfigFile> ConfigFile() override { return partial::ConfigFile(*this); }
  Result<image::Hash> ConfigName() override { return partial::ConfigName(*this); }

  Result<image::Manifest> Manifest() override {
    // The lock is held for the whole build, so concurrent first callers wait for it and each layer
    // is compressed once.
    std::lock_guard<std::mutex> lock(mu_);
    if (manifest_) return *manifest_;

    std::string raw_config = PW_TRY(core_->RawConfigFile());
    // The config descriptor's size and digest come from the raw bytes as the core serves them, not
    // from a re-serialized ConfigFile.
    auto cfg = PW_TRY(image::SHA256(*io::BytesReader::View(raw_config)));
    image::Manifest m;
    m.schema_version = 2;
    m.media_type = image::kDockerManifestV2;
    m.config.media_type = image::kDockerConfig;
    m.config.size = cfg.second;
    m.config.digest = cfg.first;

    // Layers reaches the core through DiffIDs and LayerByDiffID, neither of which takes mu_, so
    // calling it here does not deadlock.
    auto layers = PW_TRY(Layers());
    m.layers.emplace();
    m.layers->reserve(layers.size());
    // Each layer is a new wrapper whose Size and Digest share one gzip pass, so building the
    // manifest compresses every layer once.
    for (const auto& l : layers) m.layers->push_back(PW_TRY(partial::Descriptor(*l)));

    // Reached only when every step succeeded; any failure above leaves manifest_ empty, so the
    // next call rebuilds from scratch.
    manifest_ = std::make_shared<const image::Manifest>(std::move(m));
    return *manifest_;
  }

  Result<std::string> RawManifest() override { return partial::RawManifest(*this); }

  // Hashes the marshalled form of the cached manifest, so the digest depends on how
  // image::Manifest is serialized.
  Result<image::Hash> Digest() override {
    std::string raw = PW_TRY(RawManifest());
    auto hs = PW_TRY(image::SHA256(*io::BytesReader::View(raw)));
    return hs.first;
  }

  Result<int64_t> Size() override {
    std::string raw = PW_TRY(RawManifest());
    return static_cast<int64_t>(raw.size());
  }

  Result<std::vector<std::shared_ptr<image::Layer>>> Layers() override {
    std::vector<image::Hash> diff_ids = PW_TRY(DiffIDs(*this));
    std::vector<std::shared_ptr<image::Layer>> out;
    out.reserve(diff_ids.size());
    for (const image::Hash& h : diff_ids) out.push_back(PW_TRY(LayerByDiffID(h)));
    return out;
  }

  Result<std::shared_ptr<image::Layer>> LayerByDiffID(const image::Hash& h) override {
    std::shared_ptr<UncompressedLayer> ul = PW_TRY(core_->LayerByDiffID(h));
    return UncompressedToLayer(std::move(ul));
  }

  // Mapping a blob digest needs the manifest, so the first such lookup builds it, compressing
  // every layer, before the DiffID lookup runs.
  Result<std::shared_ptr<image::Layer>> LayerByDigest(const image::Hash& h) override {
    image::Hash diff_id = PW_TRY(BlobToDiffID(*this, h));
    return LayerByDiffID(diff_id);
  }

  internal::Capabilities Inner() const override { return internal::CapabilitiesOf(*core_); }

 private:
  // Constant after construction.
  const std::shared_ptr<UncompressedImageCore> core_;
  std::mutex mu_;
  // Guarded by mu_. Absent until the first successful Manifest, then fixed.
  std::shared_ptr<const image::Manifest> manifest_;
};

// Reads a blob shared with its layer; closing does nothing.
class SharedBytesReader final : public io::ReadCloser {
 public:
  // data_ is declared before reader_, so it is already set when reader_'s initializer dereferences
  // it. An offset past the end is clamped: offset 20 on a 10-byte blob gives an empty stream.
  explicit SharedBytesReader(std::shared_ptr<const std::string> data, size_t offset = 0)
      : data_(std::move(data)), reader_(io::BytesReader::View(std::string_view(*data_).substr(std::min(offset, data_->size())))) {}
  Result<size_t> Read(std::span<char> buf) override { return reader_->Read(buf); }
  Status Close() override { return platform::Ok(); }

 private:
  std::shared_ptr<const std::string> data_;
  std::unique_ptr<io::BytesReader> reader_;
};

// Digest and DiffID are the same hash, and both streams serve the same bytes, because the
// configuration blob is kept as it is with no compression.
class ConfigBlobLayer final : public image::Layer, public image::SeekableLayer {
 public:
  ConfigBlobLayer(image::Hash hash, std::string content)
      : hash_(std::move(hash)), content_(std::make_shared<const std::string>(std::move(content))) {}

  Result<image::Hash> Digest() override { return hash_; }
  Result<image::Hash> DiffID() override { return hash_; }
  Result<std::unique_ptr<io::ReadCloser>> Compressed() override {
    return std::make_unique<SharedBytesReader>(content_);
  }
  Result<std::unique_ptr<io::ReadCloser>> Uncompressed() override {
    return std::make_unique<SharedBytesReader>(content_);
  }
  Result<std::unique_ptr<io::ReadCloser>> CompressedFrom(int64_t offset) override {
    // An offset equal to the size is accepted: for a 10-byte blob, 10 gives an empty stream, while
    // 11 or -1 fail.
    if (offset < 0 || offset > static_cast<int64_t>(content_->size())) {
      return platform::Unexpected(platform::Errorf("blob ends before offset {}", offset));
    }
    return std::make_unique<SharedBytesReader>(content_, static_cast<size_t>(offset));
  }
  Result<int64_t> Size() override { return static_cast<int64_t>(content_->size()); }
  // Always the OCI configuration type, whatever the manifest says.
  Result<image::MediaType> MediaType() override { return image::MediaType(image::kOCIConfig); }

 private:
  // Constant after construction; safe for concurrent use.
  const image::Hash hash_;
  const std::shared_ptr<const std::string> content_;
};

}  // namespace

std::shared_ptr<image::Layer> CompressedToLayer(std::shared_ptr<CompressedLayer> inner) {
  return std::make_shared<CompressedLayerExtender>(std::move(inner));
}

std::shared_ptr<image::Layer> UncompressedToLayer(std::shared_ptr<UncompressedLayer> inner) {
  return std::make_shared<UncompressedLayerExtender>(std::move(inner));
}

std::shared_ptr<image::Image> CompressedToImage(std::shared_ptr<CompressedImageCore> core) {
  return std::make_shared<CompressedImageExtender>(std::move(core));
}

std::shared_ptr<image::Image> UncompressedToImage(std::shared_ptr<UncompressedImageCore> core) {
  return std::make_shared<UncompressedImageExtender>(std::move(core));
}

std::shared_ptr<image::Layer> internal::NewConfigLayer(image::Hash hash, std::string content) {
  return std::make_shared<ConfigBlobLayer>(std::move(hash), std::move(content));
}

Result<bool> Exists(image::Layer& l) {
  // Looked for on the innermost value, so a wrapped source's own test answers without any blob
  // being opened.
  if (auto* e = internal::CapabilitiesOf(l).exists) return e->Exists();
  // Failing to open propagates as an error rather than false; only an ExistenceChecker can answer
  // false.
  std::unique_ptr<io::ReadCloser> rc = PW_TRY(l.Compressed());
  rc->Close().IgnoreError();  // only opened to see that it can be
  return true;
}

}  // namespace quarrystack::partial
