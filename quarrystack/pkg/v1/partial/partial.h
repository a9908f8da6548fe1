// Derived image and layer views: the small core interfaces that sources of
// layers and images implement, the extenders that complete a core into a
// full v1::Layer or v1::Image, and the derivations that compute one value
// from others (digest of a raw manifest, descriptor of a blob, mapping
// between blob digests and DiffIDs, ...).
//
// Capabilities are structural, as the derivations only need a few
// operations: they are concepts over any type with the operations
// (v1::Image and v1::Layer have them all). Optional capabilities are
// abstract classes a source inherits; the derivations look for them at run
// time on the innermost value inside any extenders, so a wrapper never hides
// a source's own descriptor, configuration layer or existence test.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"
#include "platform/json/bind.h"
#include "quarrystack/pkg/v1/config.h"
#include "quarrystack/pkg/v1/hash.h"
#include "quarrystack/pkg/v1/image.h"
#include "quarrystack/pkg/v1/layer.h"
#include "quarrystack/pkg/v1/manifest.h"
#include "quarrystack/pkg/v1/types/types.h"

namespace quarrystack::v1::partial {

// ---- Core interfaces ----

// A layer known by its compressed blob (a registry's view).
class CompressedLayer {
 public:
  virtual ~CompressedLayer() = default;
  virtual platform::Result<std::unique_ptr<platform::io::ReadCloser>> Compressed() = 0;
  virtual platform::Result<Hash> Digest() = 0;
  virtual platform::Result<types::MediaType> MediaType() = 0;
  virtual platform::Result<int64_t> Size() = 0;
};

// A layer known by its uncompressed tar stream.
class UncompressedLayer {
 public:
  virtual ~UncompressedLayer() = default;
  virtual platform::Result<Hash> DiffID() = 0;
  virtual platform::Result<types::MediaType> MediaType() = 0;
  virtual platform::Result<std::unique_ptr<platform::io::ReadCloser>> Uncompressed() = 0;
};

// An image known by its raw manifest and configuration.
class CompressedImageCore {
 public:
  virtual ~CompressedImageCore() = default;
  virtual platform::Result<std::shared_ptr<CompressedLayer>> LayerByDigest(const Hash& h) = 0;
  virtual platform::Result<types::MediaType> MediaType() = 0;
  virtual platform::Result<std::string> RawConfigFile() = 0;
  virtual platform::Result<std::string> RawManifest() = 0;
};

// An image known by its configuration and uncompressed layers.
class UncompressedImageCore {
 public:
  virtual ~UncompressedImageCore() = default;
  virtual platform::Result<std::shared_ptr<UncompressedLayer>> LayerByDiffID(const Hash& h) = 0;
  virtual platform::Result<types::MediaType> MediaType() = 0;
  virtual platform::Result<std::string> RawConfigFile() = 0;
};

// ---- Capabilities (structural) ----

template <class T>
concept WithRawConfigFile = requires(T& t) {
  { t.RawConfigFile() } -> std::same_as<platform::Result<std::string>>;
};
template <class T>
concept WithConfigFile = requires(T& t) {
  { t.ConfigFile() } -> std::same_as<platform::Result<v1::ConfigFile>>;
};
template <class T>
concept WithRawManifest = requires(T& t) {
  { t.RawManifest() } -> std::same_as<platform::Result<std::string>>;
};
template <class T>
concept WithManifest = requires(T& t) {
  { t.Manifest() } -> std::same_as<platform::Result<v1::Manifest>>;
};
template <class T>
concept WithManifestAndConfigFile = WithConfigFile<T> && WithManifest<T>;
template <class T>
concept WithDiffID = requires(T& t) {
  { t.DiffID() } -> std::same_as<platform::Result<Hash>>;
};
template <class T>
concept Describable = requires(T& t) {
  { t.Digest() } -> std::same_as<platform::Result<Hash>>;
  { t.MediaType() } -> std::same_as<platform::Result<types::MediaType>>;
  { t.Size() } -> std::same_as<platform::Result<int64_t>>;
};

// ---- Optional capabilities (inherit to provide) ----

// A source that knows its own descriptor (used by Descriptor).
class withDescriptor {
 public:
  virtual ~withDescriptor() = default;
  virtual platform::Result<v1::Descriptor> Descriptor() = 0;
};
// An image that serves its configuration blob as a layer itself.
class withConfigLayer {
 public:
  virtual ~withConfigLayer() = default;
  virtual platform::Result<std::shared_ptr<v1::Layer>> ConfigLayer() = 0;
};
// A layer that can tell whether its blob exists without opening it.
class withExists {
 public:
  virtual ~withExists() = default;
  virtual platform::Result<bool> Exists() = 0;
};
// A value that knows its artifact type (looked for on the value itself).
class withArtifactType {
 public:
  virtual ~withArtifactType() = default;
  virtual platform::Result<std::string> ArtifactType() = 0;
};
// A compressed layer that knows its DiffID, so that it need not be
// decompressed to compute it.
class withDiffID {
 public:
  virtual ~withDiffID() = default;
  virtual platform::Result<Hash> DiffID() = 0;
};

// ---- Extenders. Each call makes a new wrapper. ----

// A Layer whose Uncompressed decompresses the blob (gzip, zstd, or none when
// the first bytes match neither) and whose DiffID is the inner layer's own
// (withDiffID) or the SHA-256 of Uncompressed. Keeps no state: as safe for
// concurrent use as the inner layer.
std::shared_ptr<v1::Layer> CompressedToLayer(std::shared_ptr<CompressedLayer> inner);

// A Layer whose Compressed is the gzip form (fastest level) of the inner
// Uncompressed stream; Digest and Size compress the layer once per wrapper
// (even under concurrent calls) and keep the result, a failure included.
// The media type is the inner layer's.
std::shared_ptr<v1::Layer> UncompressedToLayer(std::shared_ptr<UncompressedLayer> inner);

// An Image over a raw manifest and configuration; keeps nothing, so every
// record and mapping re-reads the core's bytes.
std::shared_ptr<v1::Image> CompressedToImage(std::shared_ptr<CompressedImageCore> core);

// An Image over a configuration and uncompressed layers. Its manifest
// (schema 2, Docker media types, one descriptor per layer) is built on the
// first successful Manifest call, under a lock, and kept.
std::shared_ptr<v1::Image> UncompressedToImage(std::shared_ptr<UncompressedImageCore> core);

namespace internal {

// The optional capabilities of the innermost value inside any extenders.
// Pointers refer into objects the inspected value keeps alive.
struct Capabilities {
  withDescriptor* descriptor = nullptr;
  withConfigLayer* config_layer = nullptr;
  withExists* exists = nullptr;
};

// Implemented by the four extenders: looks through to the wrapped value.
class Extender {
 public:
  virtual ~Extender() = default;
  virtual Capabilities Inner() const = 0;
};

// unwrap: the capabilities of v, or of the value inside v's extenders.
template <class T>
Capabilities CapabilitiesOf(T& v) {
  if constexpr (std::is_polymorphic_v<T>) {
    if (auto* e = dynamic_cast<const Extender*>(&v)) return e->Inner();
    return {dynamic_cast<withDescriptor*>(&v), dynamic_cast<withConfigLayer*>(&v), dynamic_cast<withExists*>(&v)};
  } else {
    return {};
  }
}

// A Layer serving a configuration blob (media type always OCIConfig).
std::shared_ptr<v1::Layer> NewConfigLayer(Hash hash, std::string content);

}  // namespace internal

// ---- Derivations. Each passes on the first error of what it calls. ----

// RawConfigFile, parsed (a new record on every call).
template <WithRawConfigFile T>
platform::Result<v1::ConfigFile> ConfigFile(T& i) {
  std::string raw = PW_TRY(i.RawConfigFile());
  auto r = platform::io::BytesReader::View(raw);
  return ParseConfigFile(*r);
}

// SHA-256 of RawConfigFile.
template <WithRawConfigFile T>
platform::Result<Hash> ConfigName(T& i) {
  std::string raw = PW_TRY(i.RawConfigFile());
  auto r = platform::io::BytesReader::View(raw);
  auto hs = PW_TRY(SHA256(*r));
  return hs.first;
}

// ConfigFile, written as JSON.
template <WithConfigFile T>
platform::Result<std::string> RawConfigFile(T& i) {
  v1::ConfigFile cf = PW_TRY(i.ConfigFile());
  return platform::json::Marshal(cf);
}

// SHA-256 of RawManifest.
template <WithRawManifest T>
platform::Result<Hash> Digest(T& i) {
  std::string raw = PW_TRY(i.RawManifest());
  auto r = platform::io::BytesReader::View(raw);
  auto hs = PW_TRY(SHA256(*r));
  return hs.first;
}

// RawManifest, parsed (a new record on every call).
template <WithRawManifest T>
platform::Result<v1::Manifest> Manifest(T& i) {
  std::string raw = PW_TRY(i.RawManifest());
  auto r = platform::io::BytesReader::View(raw);
  return ParseManifest(*r);
}

// Manifest, written as JSON.
template <WithManifest T>
platform::Result<std::string> RawManifest(T& i) {
  v1::Manifest m = PW_TRY(i.Manifest());
  return platform::json::Marshal(m);
}

// Length of RawManifest.
template <WithRawManifest T>
platform::Result<int64_t> Size(T& i) {
  std::string raw = PW_TRY(i.RawManifest());
  return static_cast<int64_t>(raw.size());
}

// RootFS.DiffIDs of ConfigFile (empty when absent).
template <WithConfigFile T>
platform::Result<std::vector<Hash>> DiffIDs(T& i) {
  v1::ConfigFile cf = PW_TRY(i.ConfigFile());
  return cf.RootFS.DiffIDs.value_or(std::vector<Hash>{});
}

// The digest of each layer of Manifest, in order.
template <WithManifest T>
platform::Result<std::vector<Hash>> FSLayers(T& i) {
  v1::Manifest m = PW_TRY(i.Manifest());
  std::vector<Hash> out;
  if (m.Layers) {
    out.reserve(m.Layers->size());
    for (const v1::Descriptor& d : *m.Layers) out.push_back(d.Digest);
  }
  return out;
}

// The configuration descriptor when h is its digest, else a copy of the
// first layer descriptor with digest h; "blob %v not found" otherwise.
template <WithManifest T>
platform::Result<v1::Descriptor> BlobDescriptor(T& i, const Hash& h) {
  v1::Manifest m = PW_TRY(i.Manifest());
  if (m.Config.Digest == h) return m.Config;
  if (m.Layers) {
    for (const v1::Descriptor& d : *m.Layers) {
      if (d.Digest == h) return d;
    }
  }
  return platform::Unexpected(platform::Errorf("blob {} not found", h));
}

// Size of BlobDescriptor.
template <WithManifest T>
platform::Result<int64_t> BlobSize(T& i, const Hash& h) {
  v1::Descriptor d = PW_TRY(BlobDescriptor(i, h));
  return d.Size;
}

namespace internal {
// Both lists, freshly read; fails when their lengths differ.
template <WithManifestAndConfigFile T>
platform::Result<std::pair<std::vector<Hash>, std::vector<Hash>>> BlobsAndDiffIDs(T& i) {
  auto blobs = PW_TRY(FSLayers(i));
  auto diff_ids = PW_TRY(DiffIDs(i));
  if (blobs.size() != diff_ids.size()) {
    return platform::Unexpected(
        platform::Errorf("mismatched fs layers ({}) and diff ids ({})", blobs.size(), diff_ids.size()));
  }
  return std::pair{std::move(blobs), std::move(diff_ids)};
}
}  // namespace internal

// The DiffID at the position of blob digest h ("unknown blob %v").
template <WithManifestAndConfigFile T>
platform::Result<Hash> BlobToDiffID(T& i, const Hash& h) {
  auto [blobs, diff_ids] = PW_TRY(internal::BlobsAndDiffIDs(i));
  for (size_t k = 0; k < blobs.size(); ++k) {
    if (blobs[k] == h) return diff_ids[k];
  }
  return platform::Unexpected(platform::Errorf("unknown blob {}", h));
}

// The blob digest at the position of DiffID h ("unknown diffID %v").
template <WithManifestAndConfigFile T>
platform::Result<Hash> DiffIDToBlob(T& i, const Hash& h) {
  auto [blobs, diff_ids] = PW_TRY(internal::BlobsAndDiffIDs(i));
  for (size_t k = 0; k < diff_ids.size(); ++k) {
    if (diff_ids[k] == h) return blobs[k];
  }
  return platform::Unexpected(platform::Errorf("unknown diffID {}", h));
}

// A Layer serving the configuration blob: the source's own (withConfigLayer)
// or one made from ConfigName and RawConfigFile, whose MediaType is always
// OCIConfig.
template <WithRawConfigFile T>
platform::Result<std::shared_ptr<v1::Layer>> ConfigLayer(T& i) {
  if (auto* cl = internal::CapabilitiesOf(i).config_layer) return cl->ConfigLayer();
  Hash h = PW_TRY(partial::ConfigName(i));
  std::string raw = PW_TRY(i.RawConfigFile());
  return internal::NewConfigLayer(std::move(h), std::move(raw));
}

// A new descriptor of d: the source's own (withDescriptor), or one made of
// Size, Digest and MediaType, with ArtifactType from d's withArtifactType,
// or, for an image manifest whose configuration media type is not a
// configuration type, that media type (a manifest that fails to parse just
// gives no artifact type).
template <Describable T>
platform::Result<v1::Descriptor> Descriptor(T& d) {
  if (auto* wd = internal::CapabilitiesOf(d).descriptor) return wd->Descriptor();
  v1::Descriptor desc;
  desc.Size = PW_TRY(d.Size());
  desc.Digest = PW_TRY(d.Digest());
  desc.MediaType = PW_TRY(d.MediaType());
  withArtifactType* at = nullptr;
  if constexpr (std::is_polymorphic_v<T>) at = dynamic_cast<withArtifactType*>(&d);
  if (at != nullptr) {
    desc.ArtifactType = PW_TRY(at->ArtifactType());
  } else if constexpr (WithRawManifest<T>) {
    if (types::IsImage(desc.MediaType)) {
      if (auto m = partial::Manifest(d); m && !types::IsConfig(m->Config.MediaType)) {
        desc.ArtifactType = m->Config.MediaType;
      }
    }
  }
  return desc;
}

// Whether the layer's blob exists: the source's own test (withExists), or
// whether Compressed opens (the stream is closed at once).
platform::Result<bool> Exists(v1::Layer& l);

}  // namespace quarrystack::v1::partial
