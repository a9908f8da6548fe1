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
  image::MediaType media_type;
  int64_t size = 0;
  Hash digest;
  std::vector<uint8_t> data;  // embedded blob content, base64 in JSON
  std::vector<std::string> urls;
  std::map<std::string, std::string> annotations;
  std::optional<image::Platform> platform;
  std::string artifact_type;

  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

// An image manifest.
struct Manifest {
  int64_t schema_version = 0;
  image::MediaType media_type;
  Descriptor config;
  // Bottom layer first. Absent is written as null, present and empty as [].
  std::optional<std::vector<Descriptor>> layers;
  std::map<std::string, std::string> annotations;
  std::optional<Descriptor> subject;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// An image index or manifest list.
struct IndexManifest {
  int64_t schema_version = 0;
  image::MediaType media_type;
  // Absent is written as null.
  std::optional<std::vector<Descriptor>> manifests;
  std::map<std::string, std::string> annotations;
  std::optional<Descriptor> subject;

  friend bool operator==(const IndexManifest&, const IndexManifest&) = default;
};

// Read the first JSON value of r into a new record. Do not close r.
platform::Result<Manifest> ParseManifest(platform::io::Reader& r);
platform::Result<IndexManifest> ParseIndexManifest(platform::io::Reader& r);

const platform::json::Fields<Descriptor>& JsonFields(const Descriptor*);
const platform::json::Fields<Manifest>& JsonFields(const Manifest*);
const platform::json::Fields<IndexManifest>& JsonFields(const IndexManifest*);

}  // namespace quarrystack::image
