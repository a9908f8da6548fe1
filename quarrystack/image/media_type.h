// Media types of image documents and layer blobs, and their predicates.
#pragma once

#include <string>
#include <string_view>

namespace quarrystack::image {

// A media type text, compared exactly (case-sensitive, whole text).
using MediaType = std::string;

inline constexpr char kOCIManifest[] = "application/vnd.oci.image.manifest.v1+json";
inline constexpr char kOCIIndex[] = "application/vnd.oci.image.index.v1+json";
inline constexpr char kOCIConfig[] = "application/vnd.oci.image.config.v1+json";
inline constexpr char kOCIGzipLayer[] = "application/vnd.oci.image.layer.v1.tar+gzip";
inline constexpr char kOCIZstdLayer[] = "application/vnd.oci.image.layer.v1.tar+zstd";
inline constexpr char kOCINondistributableLayer[] = "application/vnd.oci.image.layer.nondistributable.v1.tar";
inline constexpr char kOCINondistributableGzipLayer[] =
    "application/vnd.oci.image.layer.nondistributable.v1.tar+gzip";
inline constexpr char kDockerManifestV2[] = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr char kDockerManifestListV2[] = "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr char kDockerManifestV1[] = "application/vnd.docker.distribution.manifest.v1+json";
inline constexpr char kDockerManifestV1Signed[] = "application/vnd.docker.distribution.manifest.v1+prettyjws";
inline constexpr char kDockerGzipLayer[] = "application/vnd.docker.image.rootfs.diff.tar.gzip";
inline constexpr char kDockerForeignGzipLayer[] = "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip";
inline constexpr char kDockerConfig[] = "application/vnd.docker.container.image.v1+json";

// False only for the non-distributable and foreign layer types.
inline bool IsDistributable(std::string_view m) {
  return m != kOCINondistributableLayer && m != kOCINondistributableGzipLayer && m != kDockerForeignGzipLayer;
}
// An image manifest (OCI or Docker schema 2; not the version 1 manifests).
inline bool IsImage(std::string_view m) { return m == kOCIManifest || m == kDockerManifestV2; }
// An image index or manifest list.
inline bool IsIndex(std::string_view m) { return m == kOCIIndex || m == kDockerManifestListV2; }
// An image configuration.
inline bool IsConfig(std::string_view m) { return m == kOCIConfig || m == kDockerConfig; }

}  // namespace quarrystack::image
