/*
 * Reads images and indexes from a registry through a shared Fetcher, fetching each manifest and
 * configuration at most once per object and keeping the bytes. RemoteImage answers manifest, media
 * type, descriptor and configuration queries. It hands out RemoteImageLayer objects, which look up
 * their records through it and stream their blobs from the registry or from the record's URLs.
 * RemoteIndex picks a child of an index by platform and wraps it as a remote::Descriptor for the
 * child's digest. Embedded data in a descriptor is verified and used in place of a request.
 */
#include "quarrystack/remote/internal/remote_image.h"

#include <vector>

#include "quarrystack/image/media_type.h"
#include "quarrystack/remote/transport/error.h"
#include "quarrystack/verify/verify.h"

namespace quarrystack::remote::internal {

namespace http = platform::http;
namespace io = platform::io;
using platform::Error;
using platform::Result;
using platform::Unexpected;

namespace {

// Copies raw descriptor data into a string holding the same bytes.
std::string BytesOf(const std::vector<uint8_t>& data) { return std::string(data.begin(), data.end()); }

// The platform of an index child that states none.
image::Platform DefaultChildPlatform() { return image::Platform{.architecture = "amd64", .os = "linux"}; }

}  // namespace

// ---- RemoteImage ----

RemoteImage::RemoteImage(std::shared_ptr<const Fetcher> fetcher, std::optional<std::string> manifest,
                         image::MediaType media_type, std::optional<image::Descriptor> descriptor)
    : fetcher_(std::move(fetcher)),
      manifest_(std::move(manifest)),
      media_type_(std::move(media_type)),
      descriptor_(std::move(descriptor)) {}

Result<std::string> RemoteImage::RawManifest() {
  std::lock_guard<std::mutex> lock(manifest_mu_);
  if (manifest_) return *manifest_;
  // A descriptor given at construction wins over the fetched one, but the media type is always
  // replaced by the one the fetch reports.
  auto [bytes, desc] = PW_TRY(fetcher_->FetchManifest(fetcher_->ref(), ImageManifestTypes()));
  if (!descriptor_) descriptor_ = desc;
  media_type_ = desc.media_type;
  manifest_ = std::move(bytes);
  return *manifest_;
}

Result<image::MediaType> RemoteImage::MediaType() {
  std::lock_guard<std::mutex> lock(manifest_mu_);
  if (!media_type_.empty()) return media_type_;
  return image::MediaType(image::kDockerManifestV2);
}

Result<image::Descriptor> RemoteImage::Descriptor() {
  // RawManifest is called before manifest_mu_ is taken, since it takes the same non-recursive
  // mutex itself.
  auto raw = RawManifest();
  std::lock_guard<std::mutex> lock(manifest_mu_);
  if (!raw) return Unexpected(raw.error());
  // An image given its manifest without a descriptor answers an empty Descriptor.
  return descriptor_.value_or(image::Descriptor{});
}

Result<std::string> RemoteImage::ArtifactType() {
  PW_TRY(RawManifest());
  std::lock_guard<std::mutex> lock(manifest_mu_);
  // Empty when no descriptor is known, as for an image built with its manifest but no record.
  return descriptor_ ? descriptor_->artifact_type : std::string();
}

Result<image::Manifest> RemoteImage::Manifest() { return partial::Manifest(*this); }
// Read from the fetched bytes in place: a configuration may be as large as
// kMaxConfigBytes, and a copy of it would be held while it is parsed.
Result<image::ConfigFile> RemoteImage::ConfigFile() {
  std::lock_guard<std::mutex> lock(config_mu_);
  const std::string& raw = PW_TRY(LoadConfigLocked());
  auto r = io::BytesReader::View(raw);
  return image::ParseConfigFile(*r);
}

Result<std::string> RemoteImage::RawConfigFile() {
  std::lock_guard<std::mutex> lock(config_mu_);
  const std::string& raw = PW_TRY(LoadConfigLocked());
  return raw;
}

// Takes manifest_mu_ (through Manifest) while config_mu_ is held, so here config_mu_ is taken
// before manifest_mu_.
Result<std::reference_wrapper<const std::string>> RemoteImage::LoadConfigLocked() {
  // config_ is set at most once, so the returned reference stays valid for the life of the image.
  if (config_) return std::cref(*config_);

  const image::Manifest m = PW_TRY(Manifest());
  const image::Descriptor& cfg = m.config;
  if (!cfg.data.empty()) {
    // Embedded bytes are checked against the record before they are kept; a mismatch fails without
    // any request.
    PW_TRY(verify::Descriptor(cfg));
    config_ = BytesOf(cfg.data);
    return std::cref(*config_);
  }

  const auto too_large = [](int64_t size) {
    return Unexpected(platform::Errorf("configuration blob of {} bytes exceeds the limit of {} bytes", size,
                                       kMaxConfigBytes));
  };
  // A stated size over the limit fails before any request goes out.
  if (cfg.size > kMaxConfigBytes) return too_large(cfg.size);
  std::unique_ptr<io::ReadCloser> rc = PW_TRY(fetcher_->FetchBlob(fetcher_->context(), cfg.size, cfg.digest));
  // With a size the stream stops there; without one the limit does.
  io::LimitedReader limited(*rc, kMaxConfigBytes + 1);
  auto bytes = io::ReadAll(limited);
  if (!bytes) return Unexpected(bytes.error());
  // Reading one byte past the limit is enough to see an oversized blob without holding more of it.
  if (static_cast<int64_t>(bytes->size()) > kMaxConfigBytes) return too_large(static_cast<int64_t>(bytes->size()));
  config_ = std::move(*bytes);
  return std::cref(*config_);
}

Result<std::shared_ptr<partial::CompressedLayer>> RemoteImage::LayerByDigest(const image::Hash& h) {
  // shared_from_this requires the image to be owned by a std::shared_ptr; the layer keeps it
  // alive.
  return std::make_shared<RemoteImageLayer>(shared_from_this(), h);
}

// ---- RemoteImageLayer ----

Result<image::Descriptor> RemoteImageLayer::Descriptor() { return partial::BlobDescriptor(*image_, digest_); }

Result<image::MediaType> RemoteImageLayer::MediaType() {
  image::Descriptor d = PW_TRY(Descriptor());
  return d.media_type;
}

Result<int64_t> RemoteImageLayer::Size() {
  image::Descriptor d = PW_TRY(Descriptor());
  return d.size;
}

Result<bool> RemoteImageLayer::Exists() { return image_->fetcher()->BlobExists(digest_); }

Result<image::Hash> RemoteImageLayer::DiffID() { return partial::BlobToDiffID(*image_, digest_); }

Result<std::unique_ptr<io::ReadCloser>> RemoteImageLayer::Compressed() {
  const image::Descriptor d = PW_TRY(Descriptor());
  // Embedded data is streamed from memory through the same size and digest check as a download.
  if (!d.data.empty()) return verify::ReadCloser(std::make_unique<io::BytesReader>(BytesOf(d.data)), d.size, digest_);

  const Fetcher& f = *image_->fetcher();
  std::vector<http::Url> candidates = {f.Url("blobs", digest_.String())};
  for (const std::string& text : d.urls) candidates.push_back(PW_TRY(http::ParseUrl(text)));

  // candidates holds at least the registry URL, so last is always set when the loop ends without a
  // 200.
  Error last;
  for (http::Url& url : candidates) {
    http::Request req;
    req.method = "GET";
    req.url = std::move(url);
    req.ctx = f.context();
    auto sent = f.client().Do(std::move(req));
    if (!sent) {
      last = sent.error();
      continue;
    }
    std::unique_ptr<http::Response> resp = std::move(*sent);
    // A failed response is dropped at the continue, before the next candidate is tried.
    if (auto checked = transport::CheckError(*resp, {200}); !checked) {
      last = checked.error();
      continue;
    }
    // The response body is handed on unread and checked against the record's size and digest as it
    // is read.
    return verify::ReadCloser(std::move(resp->body), d.size, digest_);
  }
  return Unexpected(last);
}

// ---- RemoteIndex ----

RemoteIndex::RemoteIndex(std::shared_ptr<const Fetcher> fetcher, std::optional<std::string> manifest,
                         image::MediaType media_type, std::optional<image::Descriptor> descriptor)
    : fetcher_(std::move(fetcher)),
      manifest_(std::move(manifest)),
      media_type_(std::move(media_type)),
      descriptor_(std::move(descriptor)) {}

Result<std::string> RemoteIndex::RawManifest() {
  std::lock_guard<std::mutex> lock(manifest_mu_);
  if (manifest_) return *manifest_;
  // A descriptor given at construction is kept, and the media type follows the fetch.
  auto [bytes, desc] = PW_TRY(fetcher_->FetchManifest(fetcher_->ref(), IndexTypes()));
  if (!descriptor_) descriptor_ = desc;
  media_type_ = desc.media_type;
  manifest_ = std::move(bytes);
  return *manifest_;
}

Result<image::IndexManifest> RemoteIndex::IndexManifest() {
  // Copies the bytes out of the lock, so the parse runs without manifest_mu_ held.
  std::string raw = PW_TRY(RawManifest());
  return image::ParseIndexManifest(*io::BytesReader::View(raw));
}

Result<std::shared_ptr<image::Image>> RemoteIndex::ImageByPlatform(const image::Platform& p) {
  remote::Descriptor child = PW_TRY(ChildByPlatform(p));
  return child.Image();
}

Result<remote::Descriptor> RemoteIndex::ChildByPlatform(const image::Platform& p) {
  const image::IndexManifest index = PW_TRY(IndexManifest());
  // An index without a manifests list has no child to match.
  if (index.manifests) {
    for (const image::Descriptor& child : *index.manifests) {
      // A child stating no platform is compared as DefaultChildPlatform(), and the first match in
      // the index's order wins.
      const image::Platform given = child.platform.value_or(DefaultChildPlatform());
      if (MatchesPlatform(given, p)) return ChildDescriptor(child, p);
    }
  }
  return Unexpected(platform::Errorf("no child with platform {} in index {}", p.String(), fetcher_->ref().String()));
}

Result<remote::Descriptor> RemoteIndex::ChildDescriptor(image::Descriptor child, const image::Platform& p) {
  // The child lives in the same repository as the index, addressed by its digest.
  const name::Digest child_ref = fetcher_->ref().Context().Digest(child.digest.String());
  std::string manifest;
  if (!child.data.empty()) {
    PW_TRY(verify::Descriptor(child));
    manifest = BytesOf(child.data);
  } else {
    const std::string_view accept[] = {child.media_type};
    // Only the fetched bytes are used; the descriptor returned with them is dropped.
    manifest = PW_TRY(fetcher_->FetchManifest(child_ref, accept)).first;
  }
  if (image::IsImage(child.media_type)) {
    // When the child's config media type is not a configuration type, that type becomes the
    // artifact type; a manifest that does not parse leaves the record unchanged.
    if (auto m = image::ParseManifest(*io::BytesReader::View(manifest)); m && !image::IsConfig(m->config.media_type)) {
      child.artifact_type = m->config.media_type;
    }
  }
  // The Descriptor gets a fetcher bound to the child's digest and the platform that was asked for.
  return remote::Descriptor(fetcher_->ForDigest(child_ref), std::move(child), std::move(manifest), p);
}

}  // namespace quarrystack::remote::internal
