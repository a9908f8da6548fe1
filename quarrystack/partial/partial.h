// Derived image and layer views: the small core interfaces that sources of
// layers and images implement, the extenders that complete a core into a
// full image::Layer or image::Image, and the derivations that compute one value
// from others (digest of a raw manifest, descriptor of a blob, mapping
// between blob digests and DiffIDs, ...).
//
// Capabilities are structural, as the derivations only need a few
// operations: they are concepts over any type with the operations
// (image::Image and image::Layer have them all). Optional capabilities are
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
#include "quarrystack/image/config_file.h"
#include "quarrystack/image/hash.h"
#include "quarrystack/image/image.h"
#include "quarrystack/image/layer.h"
#include "quarrystack/image/manifest.h"
#include "quarrystack/image/media_type.h"

namespace quarrystack::partial {

// ---- Core interfaces ----

// A layer known by its compressed blob (a registry's view).
class CompressedLayer {
 public:
  virtual ~CompressedLayer() = default;
  virtual platform::Result<std::unique_ptr<platform::io::ReadCloser>> Compressed() = 0;
  virtual platform::Result<image::Hash> Digest() = 0;
  virtual platform::Result<image::MediaType> MediaType() = 0;
  virtual platform::Result<int64_t> Size() = 0;
};

// A layer known by its uncompressed tar stream.
class UncompressedLayer {
 public:
  virtual ~UncompressedLayer() = default;
  virtual platform::Result<image::Hash> DiffID() = 0;
  virtual platform::Result<image::MediaType> MediaType() = 0;
  virtual platform::Result<std::unique_ptr<platform::io::ReadCloser>> Uncompressed() = 0;
};

// An image known by its raw manifest and configuration.
class CompressedImageCore {
 public:
  virtual ~CompressedImageCore() = default;
  virtual platform::Result<std::shared_ptr<CompressedLayer>> LayerByDigest(const image::Hash& h) = 0;
  virtual platform::Result<image::MediaType> MediaType() = 0;
  virtual platform::Result<std::string> RawConfigFile() = 0;
  virtual platform::Result<std::string> RawManifest() = 0;
};

// An image known by its configuration and uncompressed layers.
class UncompressedImageCore {
 public:
  virtual ~UncompressedImageCore() = default;
  virtual platform::Result<std::shared_ptr<UncompressedLayer>> LayerByDiffID(const image::Hash& h) = 0;
  virtual platform::Result<image::MediaType> MediaType() = 0;
  virtual platform::Result<std::string> RawConfigFile() = 0;
};

// ---- Capabilities (structural) ----

template <class T>
concept HasRawConfigFile = requires(T& t) {
  { t.RawConfigFile() } -> std::same_as<platform::Result<std::string>>;
};
template <class T>
concept HasConfigFile = requires(T& t) {
  { t.ConfigFile() } -> std::same_as<platform::Result<image::ConfigFile>>;
};
template <class T>
concept HasRawManifest = requires(T& t) {
  { t.RawManifest() } -> std::same_as<platform::Result<std::string>>;
};
template <class T>
concept HasManifest = requires(T& t) {
  { t.Manifest() } -> std::same_as<platform::Result<image::Manifest>>;
};
template <class T>
concept HasManifestAndConfigFile = HasConfigFile<T> && HasManifest<T>;
template <class T>
concept HasDiffID = requires(T& t) {
  { t.DiffID() } -> std::same_as<platform::Result<image::Hash>>;
};
template <class T>
concept Describable = requires(T& t) {
  { t.Digest() } -> std::same_as<platform::Result<image::Hash>>;
  { t.MediaType() } -> std::same_as<platform::Result<image::MediaType>>;
  { t.Size() } -> std::same_as<platform::Result<int64_t>>;
};

// ---- Optional capabilities (inherit to provide) ----

// A source that knows its own descriptor (used by Descriptor).
class DescriptorProvider {
 public:
  virtual ~DescriptorProvider() = default;
  virtual platform::Result<image::Descriptor> Descriptor() = 0;
};
// An image that serves its configuration blob as a layer itself.
class ConfigLayerProvider {
 public:
  virtual ~ConfigLayerProvider() = default;
  virtual platform::Result<std::shared_ptr<image::Layer>> ConfigLayer() = 0;
};
// A layer that can tell whether its blob exists without opening it.
class ExistenceChecker {
 public:
  virtual ~ExistenceChecker() = default;
  virtual platform::Result<bool> Exists() = 0;
};
// A value that knows its artifact type (looked for on the value itself).
class ArtifactTypeProvider {
 public:
  virtual ~ArtifactTypeProvider() = default;
  virtual platform::Result<std::string> ArtifactType() = 0;
};
// A compressed layer that knows its DiffID, so that it need not be
// decompressed to compute it.
class DiffIdProvider {
 public:
  virtual ~DiffIdProvider() = default;
  virtual platform::Result<image::Hash> DiffID() = 0;
};

// ---- Extenders. Each call makes a new wrapper. ----

// A Layer whose Uncompressed decompresses the blob (gzip, zstd, or none when
// the first bytes match neither) and whose DiffID is the inner layer's own
// (DiffIdProvider) or the SHA-256 of Uncompressed. Keeps no state: as safe for
// concurrent use as the inner layer.
std::shared_ptr<image::Layer> CompressedToLayer(std::shared_ptr<CompressedLayer> inner);

// A Layer whose Compressed is the gzip form (fastest level) of the inner
// Uncompressed stream; Digest and Size compress the layer once per wrapper
// (even under concurrent calls) and keep the result, a failure included.
// The media type is the inner layer's.
std::shared_ptr<image::Layer> UncompressedToLayer(std::shared_ptr<UncompressedLayer> inner);

// An Image over a raw manifest and configuration; keeps nothing, so every
// record and mapping re-reads the core's bytes.
std::shared_ptr<image::Image> CompressedToImage(std::shared_ptr<CompressedImageCore> core);

// An Image over a configuration and uncompressed layers. Its manifest
// (schema 2, Docker media types, one descriptor per layer) is built on the
// first successful Manifest call, under a lock, and kept.
std::shared_ptr<image::Image> UncompressedToImage(std::shared_ptr<UncompressedImageCore> core);

namespace internal {

// The optional capabilities of the innermost value inside any extenders.
// Pointers refer into objects the inspected value keeps alive.
struct Capabilities {
  DescriptorProvider* descriptor = nullptr;
  ConfigLayerProvider* config_layer = nullptr;
  ExistenceChecker* exists = nullptr;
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
    return {dynamic_cast<DescriptorProvider*>(&v), dynamic_cast<ConfigLayerProvider*>(&v), dynamic_cast<ExistenceChecker*>(&v)};
  } else {
    return {};
  }
}

// A Layer serving a configuration blob (media type always kOCIConfig).
std::shared_ptr<image::Layer> NewConfigLayer(image::Hash hash, std::string content);

}  // namespace internal

// ---- Derivations. Each passes on the first error of what it calls. ----

// RawConfigFile, parsed (a new record on every call).
template <HasRawConfigFile T>
platform::Result<image::ConfigFile> ConfigFile(T& i) {
  std::string raw = PW_TRY(i.RawConfigFile());
  auto r = platform::io::BytesReader::View(raw);
  return image::ParseConfigFile(*r);
}

// SHA-256 of RawConfigFile.
template <HasRawConfigFile T>
platform::Result<image::Hash> ConfigName(T& i) {
  std::string raw = PW_TRY(i.RawConfigFile());
  auto r = platform::io::BytesReader::View(raw);
  auto hs = PW_TRY(image::SHA256(*r));
  return hs.first;
}

// ConfigFile, written as JSON.
template <HasConfigFile T>
platform::Result<std::string> RawConfigFile(T& i) {
  image::ConfigFile cf = PW_TRY(i.ConfigFile());
  return platform::json::Marshal(cf);
}

// SHA-256 of RawManifest.
template <HasRawManifest T>
platform::Result<image::Hash> Digest(T& i) {
  std::string raw = PW_TRY(i.RawManifest());
  auto r = platform::io::BytesReader::View(raw);
  auto hs = PW_TRY(image::SHA256(*r));
  return hs.first;
}

// RawManifest, parsed (a new record on every call).
template <HasRawManifest T>
platform::Result<image::Manifest> Manifest(T& i) {
  std::string raw = PW_TRY(i.RawManifest());
  auto r = platform::io::BytesReader::View(raw);
  return image::ParseManifest(*r);
}

// Manifest, written as JSON.
template <HasManifest T>
platform::Result<std::string> RawManifest(T& i) {
  image::Manifest m = PW_TRY(i.Manifest());
  return platform::json::Marshal(m);
}

// Length of RawManifest.
template <HasRawManifest T>
platform::Result<int64_t> Size(T& i) {
  std::string raw = PW_TRY(i.RawManifest());
  return static_cast<int64_t>(raw.size());
}

// RootFS.diff_ids of ConfigFile (empty when absent).
template <HasConfigFile T>
platform::Result<std::vector<image::Hash>> DiffIDs(T& i) {
  image::ConfigFile cf = PW_TRY(i.ConfigFile());
  return cf.root_fs.diff_ids.value_or(std::vector<image::Hash>{});
}

// The digest of each layer of Manifest, in order.
template <HasManifest T>
platform::Result<std::vector<image::Hash>> FSLayers(T& i) {
  image::Manifest m = PW_TRY(i.Manifest());
  std::vector<image::Hash> out;
  if (m.layers) {
    out.reserve(m.layers->size());
    for (const image::Descriptor& d : *m.layers) out.push_back(d.digest);
  }
  return out;
}

// The configuration descriptor when h is its digest, else a copy of the
// first layer descriptor with digest h; "blob %v not found" otherwise.
template <HasManifest T>
platform::Result<image::Descriptor> BlobDescriptor(T& i, const image::Hash& h) {
  image::Manifest m = PW_TRY(i.Manifest());
  if (m.config.digest == h) return m.config;
  if (m.layers) {
    for (const image::Descriptor& d : *m.layers) {
      if (d.digest == h) return d;
    }
  }
  return platform::Unexpected(platform::Errorf("blob {} not found", h));
}

// Size of BlobDescriptor.
template <HasManifest T>
platform::Result<int64_t> BlobSize(T& i, const image::Hash& h) {
  image::Descriptor d = PW_TRY(BlobDescriptor(i, h));
  return d.size;
}

namespace internal {
// Both lists, freshly read; fails when their lengths differ.
template <HasManifestAndConfigFile T>
platform::Result<std::pair<std::vector<image::Hash>, std::vector<image::Hash>>> BlobsAndDiffIDs(T& i) {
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
template <HasManifestAndConfigFile T>
platform::Result<image::Hash> BlobToDiffID(T& i, const image::Hash& h) {
  auto [blobs, diff_ids] = PW_TRY(internal::BlobsAndDiffIDs(i));
  for (size_t k = 0; k < blobs.size(); ++k) {
    if (blobs[k] == h) return diff_ids[k];
  }
  return platform::Unexpected(platform::Errorf("unknown blob {}", h));
}

// The blob digest at the position of DiffID h ("unknown diffID %v").
template <HasManifestAndConfigFile T>
platform::Result<image::Hash> DiffIDToBlob(T& i, const image::Hash& h) {
  auto [blobs, diff_ids] = PW_TRY(internal::BlobsAndDiffIDs(i));
  for (size_t k = 0; k < diff_ids.size(); ++k) {
    if (diff_ids[k] == h) return blobs[k];
  }
  return platform::Unexpected(platform::Errorf("unknown diffID {}", h));
}

// A Layer serving the configuration blob: the source's own (ConfigLayerProvider)
// or one made from ConfigName and RawConfigFile, whose MediaType is always
// kOCIConfig.
template <HasRawConfigFile T>
platform::Result<std::shared_ptr<image::Layer>> ConfigLayer(T& i) {
  if (auto* cl = internal::CapabilitiesOf(i).config_layer) return cl->ConfigLayer();
  image::Hash h = PW_TRY(partial::ConfigName(i));
  std::string raw = PW_TRY(i.RawConfigFile());
  return internal::NewConfigLayer(std::move(h), std::move(raw));
}

// A new descriptor of d: the source's own (DescriptorProvider), or one made of
// Size, Digest and MediaType, with ArtifactType from d's ArtifactTypeProvider,
// or, for an image manifest whose configuration media type is not a
// configuration type, that media type (a manifest that fails to parse just
// gives no artifact type).
template <Describable T>
platform::Result<image::Descriptor> Descriptor(T& d) {
  if (auto* wd = internal::CapabilitiesOf(d).descriptor) return wd->Descriptor();
  image::Descriptor desc;
  desc.size = PW_TRY(d.Size());
  desc.digest = PW_TRY(d.Digest());
  desc.media_type = PW_TRY(d.MediaType());
  ArtifactTypeProvider* at = nullptr;
  if constexpr (std::is_polymorphic_v<T>) at = dynamic_cast<ArtifactTypeProvider*>(&d);
  if (at != nullptr) {
    desc.artifact_type = PW_TRY(at->ArtifactType());
  } else if constexpr (HasRawManifest<T>) {
    if (image::IsImage(desc.media_type)) {
      if (auto m = partial::Manifest(d); m && !image::IsConfig(m->config.media_type)) {
        desc.artifact_type = m->config.media_type;
      }
    }
  }
  return desc;
}

// Whether the layer's blob exists: the source's own test (ExistenceChecker), or
// whether Compressed opens (the stream is closed at once).
platform::Result<bool> Exists(image::Layer& l);

}  // namespace quarrystack::partial
