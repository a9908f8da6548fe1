// The cores behind fetched images: RemoteImage (a manifest and its
// configuration, read once and kept), RemoteImageLayer (one blob of it,
// streamed on every read) and RemoteIndex (an index and the choice of a
// child by platform).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/io.h"
#include "quarrystack/image/config_file.h"
#include "quarrystack/image/manifest.h"
#include "quarrystack/image/platform.h"
#include "quarrystack/partial/partial.h"
#include "quarrystack/remote/fetcher.h"
#include "quarrystack/remote/descriptor.h"

namespace quarrystack::remote::internal {

// An image in a registry. Safe for concurrent use: manifest_mu_ serialises
// RawManifest and config_mu_ serialises RawConfigFile, each held across its
// download, so concurrent first callers wait for one download. A failed
// download stores nothing and the next call tries again.
class RemoteImage final : public partial::CompressedImageCore,
                          public partial::DescriptorProvider,
                          public partial::ArtifactTypeProvider,
                          public std::enable_shared_from_this<RemoteImage> {
 public:
  // `manifest`, when given, is answered without a request; `descriptor` is
  // the record it was fetched with.
  RemoteImage(std::shared_ptr<const Fetcher> fetcher, std::optional<std::string> manifest,
              image::MediaType media_type, std::optional<image::Descriptor> descriptor);

  // The manifest, fetched with ImageManifestTypes() when not held yet.
  platform::Result<std::string> RawManifest() override;
  // The media type known so far, else kDockerManifestV2; never fetches.
  platform::Result<image::MediaType> MediaType() override;
  // The configuration blob: the manifest's embedded bytes (checked with
  // verify::Descriptor) or fetched and verified; kept once it succeeds.
  // Fails with "configuration blob of %d bytes exceeds the limit of %d
  // bytes" beyond kMaxConfigBytes.
  platform::Result<std::string> RawConfigFile() override;
  // A RemoteImageLayer for h, without any check or request.
  platform::Result<std::shared_ptr<partial::CompressedLayer>> LayerByDigest(const image::Hash& h) override;
  // The record of the manifest (after RawManifest).
  platform::Result<image::Descriptor> Descriptor() override;
  platform::Result<std::string> ArtifactType() override;

  // The parsed documents (new records on every call).
  platform::Result<image::Manifest> Manifest();
  platform::Result<image::ConfigFile> ConfigFile();

  const std::shared_ptr<const Fetcher>& fetcher() const { return fetcher_; }

 private:
  // Constant after construction.
  const std::shared_ptr<const Fetcher> fetcher_;

  std::mutex manifest_mu_;
  // Guarded by manifest_mu_.
  std::optional<std::string> manifest_;
  image::MediaType media_type_;
  std::optional<image::Descriptor> descriptor_;

  // The configuration's bytes, fetched on first use; config_mu_ held.
  platform::Result<std::reference_wrapper<const std::string>> LoadConfigLocked();

  std::mutex config_mu_;
  // Guarded by config_mu_.
  std::optional<std::string> config_;
};

// One blob of a RemoteImage, known by its digest. Its descriptor, media
// type and size come from the image's manifest and its DiffID from the
// image's configuration, so none of them reads the blob. Holds no state of
// its own: concurrent Compressed calls open independent streams.
class RemoteImageLayer final : public partial::CompressedLayer,
                               public partial::DescriptorProvider,
                               public partial::ExistenceChecker,
                               public partial::DiffIdProvider {
 public:
  RemoteImageLayer(std::shared_ptr<RemoteImage> image, image::Hash digest)
      : image_(std::move(image)), digest_(std::move(digest)) {}

  platform::Result<image::Hash> Digest() override { return digest_; }
  // The blob: the manifest record's embedded bytes, else a GET at the
  // registry and then at each of the record's URLs in order until one
  // answers 200 (a URL that does not parse fails the call before any
  // request); the last failure when none does. Verified while read.
  platform::Result<std::unique_ptr<platform::io::ReadCloser>> Compressed() override;
  platform::Result<image::MediaType> MediaType() override;
  platform::Result<int64_t> Size() override;
  // The record of the blob in the image's manifest.
  platform::Result<image::Descriptor> Descriptor() override;
  // A HEAD request for the blob.
  platform::Result<bool> Exists() override;
  // The DiffID at the blob's position in the image's configuration.
  platform::Result<image::Hash> DiffID() override;

  platform::Result<image::Manifest> Manifest() { return image_->Manifest(); }
  platform::Result<image::ConfigFile> ConfigFile() { return image_->ConfigFile(); }

 private:
  // Constant after construction.
  const std::shared_ptr<RemoteImage> image_;
  const image::Hash digest_;
};

// An index (or manifest list) in a registry. Safe for concurrent use, as
// RemoteImage: manifest_mu_ serialises RawManifest across its download.
class RemoteIndex final {
 public:
  RemoteIndex(std::shared_ptr<const Fetcher> fetcher, std::optional<std::string> manifest,
              image::MediaType media_type, std::optional<image::Descriptor> descriptor);

  // The index, fetched with IndexTypes() when not held yet.
  platform::Result<std::string> RawManifest();
  platform::Result<image::IndexManifest> IndexManifest();

  // ChildByPlatform, then Descriptor::Image of the child.
  platform::Result<std::shared_ptr<image::Image>> ImageByPlatform(const image::Platform& p);
  // The first child whose platform (linux/amd64 when it states none)
  // MatchesPlatform p; "no child with platform %s in index %s" otherwise.
  platform::Result<remote::Descriptor> ChildByPlatform(const image::Platform& p);
  // The child's manifest (its embedded bytes, checked, or fetched by digest
  // with the child's media type as the only Accept type) as a Descriptor of
  // the child's reference, with the record as the index states it.
  platform::Result<remote::Descriptor> ChildDescriptor(image::Descriptor child, const image::Platform& p);

 private:
  // Constant after construction.
  const std::shared_ptr<const Fetcher> fetcher_;

  std::mutex manifest_mu_;
  // Guarded by manifest_mu_.
  std::optional<std::string> manifest_;
  image::MediaType media_type_;
  std::optional<image::Descriptor> descriptor_;
};

}  // namespace quarrystack::remote::internal
