// The JSON records of image manifests and indexes, and the descriptors that
// point at blobs. Plain value types: copies are deep.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"
#include "platform/json/fwd.h"
#include "quarrystack/image/hash.h"
#include "quarrystack/image/platform.h"
#include "quarrystack/image/media_type.h"

namespace quarrystack::image {

using image::MediaType;

// Points at one blob.
struct Descriptor {
  image::MediaType MediaType;
  int64_t Size = 0;
  Hash Digest;
  std::vector<uint8_t> Data;  // embedded blob content, base64 in JSON
  std::vector<std::string> URLs;
  std::map<std::string, std::string> Annotations;
  std::optional<image::Platform> Platform;
  std::string ArtifactType;

  Descriptor DeepCopy() const { return *this; }
  void DeepCopyInto(Descriptor* out) const { *out = *this; }
  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

// An image manifest.
struct Manifest {
  int64_t SchemaVersion = 0;
  image::MediaType MediaType;
  Descriptor Config;
  // Bottom layer first. Absent is written as null, present and empty as [].
  std::optional<std::vector<Descriptor>> Layers;
  std::map<std::string, std::string> Annotations;
  std::optional<Descriptor> Subject;

  Manifest DeepCopy() const { return *this; }
  void DeepCopyInto(Manifest* out) const { *out = *this; }
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// An image index or manifest list.
struct IndexManifest {
  int64_t SchemaVersion = 0;
  image::MediaType MediaType;
  // Absent is written as null.
  std::optional<std::vector<Descriptor>> Manifests;
  std::map<std::string, std::string> Annotations;
  std::optional<Descriptor> Subject;

  IndexManifest DeepCopy() const { return *this; }
  void DeepCopyInto(IndexManifest* out) const { *out = *this; }
  friend bool operator==(const IndexManifest&, const IndexManifest&) = default;
};

// Read the first JSON value of r into a new record. Do not close r.
platform::Result<Manifest> ParseManifest(platform::io::Reader& r);
platform::Result<IndexManifest> ParseIndexManifest(platform::io::Reader& r);

const platform::json::Fields<Descriptor>& JsonFields(const Descriptor*);
const platform::json::Fields<Manifest>& JsonFields(const Manifest*);
const platform::json::Fields<IndexManifest>& JsonFields(const IndexManifest*);

}  // namespace quarrystack::image
