// Media types of image documents and layer blobs, and their predicates.
#pragma once

#include <string>
#include <string_view>

namespace quarrystack::v1::types {

// A media type text, compared exactly (case-sensitive, whole text).
using MediaType = std::string;

inline constexpr char OCIManifest[] = "application/vnd.oci.image.manifest.v1+json";
inline constexpr char OCIIndex[] = "application/vnd.oci.image.index.v1+json";
inline constexpr char OCIConfig[] = "application/vnd.oci.image.config.v1+json";
inline constexpr char OCIGzipLayer[] = "application/vnd.oci.image.layer.v1.tar+gzip";
inline constexpr char OCIZstdLayer[] = "application/vnd.oci.image.layer.v1.tar+zstd";
inline constexpr char OCINondistributableLayer[] = "application/vnd.oci.image.layer.nondistributable.v1.tar";
inline constexpr char OCINondistributableGzipLayer[] =
    "application/vnd.oci.image.layer.nondistributable.v1.tar+gzip";
inline constexpr char DockerManifestV2[] = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr char DockerManifestListV2[] = "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr char DockerManifestV1[] = "application/vnd.docker.distribution.manifest.v1+json";
inline constexpr char DockerManifestV1Signed[] = "application/vnd.docker.distribution.manifest.v1+prettyjws";
inline constexpr char DockerGzipLayer[] = "application/vnd.docker.image.rootfs.diff.tar.gzip";
inline constexpr char DockerForeignGzipLayer[] = "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip";
inline constexpr char DockerConfig[] = "application/vnd.docker.container.image.v1+json";

// False only for the non-distributable and foreign layer types.
inline bool IsDistributable(std::string_view m) {
  return m != OCINondistributableLayer && m != OCINondistributableGzipLayer && m != DockerForeignGzipLayer;
}
// An image manifest (OCI or Docker schema 2; not the version 1 manifests).
inline bool IsImage(std::string_view m) { return m == OCIManifest || m == DockerManifestV2; }
// An image index or manifest list.
inline bool IsIndex(std::string_view m) { return m == OCIIndex || m == DockerManifestListV2; }
// An image configuration.
inline bool IsConfig(std::string_view m) { return m == OCIConfig || m == DockerConfig; }

}  // namespace quarrystack::v1::types
