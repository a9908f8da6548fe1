/*
 * Turns a fetched manifest into an image by its media type, and supplies the platform-matching and
 * referrers-tag rules. Image() branches on the stored type. An index goes to RemoteIndex, which
 * selects a child by platform_. Schema 1 types become a Schema1Error. Any other type builds a
 * RemoteImage over the held manifest bytes, wrapped by partial::CompressedToImage and then by
 * MountableImage, which carries the fetcher's origin.
 */
#include "quarrystack/remote/descriptor.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "quarrystack/image/media_type.h"
#include "quarrystack/logs/logs.h"
#include "quarrystack/partial/partial.h"
#include "quarrystack/remote/internal/remote_image.h"
#include "quarrystack/remote/mountable.h"

namespace quarrystack::remote {

using platform::Result;
using platform::Unexpected;

std::string Schema1Error::Message() const {
  return fmt::format("unsupported MediaType: {}, see {}", platform::text::Quote(schema_), kSchema1IssueUrl);
}

Result<std::shared_ptr<image::Image>> Descriptor::Image() const {
  const image::MediaType& mt = record_.media_type;
  // The index check runs first. Only a non-index type reaches the schema 1 and image checks below.
  if (image::IsIndex(mt)) {
    internal::RemoteIndex index(fetcher_, manifest_, mt, record_);
    return index.ImageByPlatform(platform_);
  }
  // Both schema 1 types fail here, and the received type travels in the error so callers can read
  // it back through schema().
  if (mt == image::kDockerManifestV1 || mt == image::kDockerManifestV1Signed) {
    return Unexpected(platform::Error::Make<Schema1Error>(mt));
  }
  // Any other type, including an empty Content-Type, only logs a warning and is still read as an
  // image manifest.
  if (!image::IsImage(mt)) logs::Warn().Printf("Unexpected media type for Image(): {}", mt);
  auto core = std::make_shared<internal::RemoteImage>(fetcher_, manifest_, mt, record_);
  return std::make_shared<MountableImage>(partial::CompressedToImage(std::move(core)), fetcher_->origin());
}

bool IsSubset(const std::vector<std::string>& given, const std::vector<std::string>& required) {
  return std::all_of(required.begin(), required.end(), [&](const std::string& r) {
    return std::find(given.begin(), given.end(), r) != given.end();
  });
}

bool MatchesPlatform(const image::Platform& given, const image::Platform& required) {
  // Architecture and OS must be equal, case included. An empty required OS version or variant
  // matches anything, so a child with a variant still serves a request that names none.
  if (given.architecture != required.architecture || given.os != required.os) return false;
  if (!required.os_version.empty() && given.os_version != required.os_version) return false;
  if (!required.variant.empty() && given.variant != required.variant) return false;
  return IsSubset(given.os_features, required.os_features) && IsSubset(given.features, required.features);
}

name::Tag FallbackTag(const name::Digest& digest) {
  std::string tag = digest.DigestStr();
  // Only the first colon changes, so "sha256:abc" becomes "sha256-abc". A digest text without a
  // colon is used unchanged.
  if (size_t colon = tag.find(':'); colon != std::string::npos) tag[colon] = '-';
  return digest.Context().Tag(tag);
}

}  // namespace quarrystack::remote
