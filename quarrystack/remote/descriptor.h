// What a read from a registry found: the manifest (or index) as fetched
// (Descriptor), the error of a manifest this library cannot read
// (Schema1Error), and the rules that choose among an index's children and
// name the referrers' fallback tag. Below remote.h, so that the registry
// client's internals use these without including the public entry points.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "quarrystack/image/manifest.h"
#include "quarrystack/image/image.h"
#include "quarrystack/image/platform.h"
#include "quarrystack/name/name.h"
#include "quarrystack/remote/fetcher.h"

namespace quarrystack::remote {

// Where the message of Schema1Error sends the user.
inline constexpr std::string_view kSchema1IssueUrl = "https://github.com/podwright/podwright/issues/schema-1";

// The error of a Docker schema 1 manifest, which this library cannot read.
// Message: "unsupported MediaType: %q, see <kSchema1IssueUrl>".
class Schema1Error final : public platform::ErrorImpl {
 public:
  explicit Schema1Error(std::string schema) : schema_(std::move(schema)) {}
  std::string Message() const override;
  // The media type that was received.
  const std::string& schema() const { return schema_; }

 private:
  const std::string schema_;
};

// A manifest (or index) as Get fetched it. Constant after construction:
// safe for concurrent use.
class Descriptor {
 public:
  Descriptor(std::shared_ptr<const Fetcher> fetcher, image::Descriptor record, std::string manifest,
             image::Platform platform)
      : fetcher_(std::move(fetcher)),
        record_(std::move(record)),
        manifest_(std::move(manifest)),
        platform_(std::move(platform)) {}

  const std::shared_ptr<const Fetcher>& fetcher() const { return fetcher_; }
  // Where the manifest was read (a mirror's reference when a mirror served it).
  const name::Reference& ref() const { return fetcher_->ref(); }
  // Media type (the Content-Type, verbatim), size, digest and artifact type.
  const image::Descriptor& descriptor() const { return record_; }
  const image::MediaType& media_type() const { return record_.media_type; }
  int64_t size() const { return record_.size; }
  const image::Hash& digest() const { return record_.digest; }
  // The raw manifest bytes.
  const std::string& manifest() const { return manifest_; }
  // The platform wanted when the manifest is an index.
  const image::Platform& target_platform() const { return platform_; }

  // The image the descriptor names, by its media type: for an index, the
  // first child that MatchesPlatform(target_platform()) (an index child is
  // searched in turn), fetched by digest; for an image manifest, the image;
  // for Docker schema 1, Schema1Error; for anything else, after the warning
  // "Unexpected media type for Image(): %s", the image. The image answers
  // from the manifest bytes held here; it is a MountableImage whose layers
  // carry the reference the content stands for. Errors of an index: "no
  // child with platform %s in index %s" (the wanted platform's text form,
  // the index reference), and those of fetching a child.
  platform::Result<std::shared_ptr<image::Image>> Image() const;

 private:
  // Constant after construction.
  const std::shared_ptr<const Fetcher> fetcher_;
  const image::Descriptor record_;
  const std::string manifest_;
  const image::Platform platform_;
};

// Whether an index child of platform `given` serves where `required` is
// wanted: equal architecture and OS; required OS version and variant empty
// or equal; required OS features and features each a subset of the given.
bool MatchesPlatform(const image::Platform& given, const image::Platform& required);
// Whether every text of `required` occurs in `given` (order and repetition
// aside; an empty list is a subset of anything).
bool IsSubset(const std::vector<std::string>& given, const std::vector<std::string>& required);

// The tag under which a registry without a referrers service keeps the
// referrers of `digest`: its digest text with the first ":" replaced by
// "-" ("sha256-<hex>"), in the same repository.
name::Tag FallbackTag(const name::Digest& digest);

}  // namespace quarrystack::remote
