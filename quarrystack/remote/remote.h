// Reading images from a registry: Get resolves a reference to its manifest
// (or index), Image gives the image it names (for an index, the child for
// the wanted platform) as a lazy image::Image whose configuration and
// layers are fetched, and verified against their digests, only when a
// caller reads them.
//
// Registry mirror: when the environment variable PODWRIGHT_REGISTRY_MIRROR
// (read through Options::getenv) holds a comma-separated list of registries
// (host[:port]), a reference on the public registry (name::kDefaultRegistry)
// is looked for at each mirror in turn, under the same repository path
// (with its "library/" prefix), with the mirror's own credentials (the
// keychain's answer for the mirror, never a fixed WithAuth authenticator)
// and scheme rules; a mirror that lacks the manifest (404) or cannot be
// reached is skipped, and the public registry is asked last. Once a mirror
// has answered, the image's blobs are read from it too. Only these reads
// meet mirrors: pushes always go to the registry named.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "quarrystack/image/image.h"
#include "quarrystack/image/manifest.h"
#include "quarrystack/image/platform.h"
#include "quarrystack/name/name.h"
#include "quarrystack/remote/fetcher.h"
#include "quarrystack/remote/options.h"

namespace quarrystack::remote {

// The environment variable naming registry mirrors of the public registry.
inline constexpr std::string_view kMirrorVariable = "PODWRIGHT_REGISTRY_MIRROR";

// Where the message of ErrSchema1 sends the user.
inline constexpr std::string_view kSchema1IssueUrl = "https://github.com/podwright/podwright/issues/schema-1";

// The error of a Docker schema 1 manifest, which this library cannot read.
// Message: "unsupported MediaType: %q, see <kSchema1IssueUrl>".
class ErrSchema1 final : public platform::ErrorImpl {
 public:
  explicit ErrSchema1(std::string schema) : schema_(std::move(schema)) {}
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
  // for Docker schema 1, ErrSchema1; for anything else, after the warning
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

// Fetches the manifest that ref names, accepting every manifest type
// (AllManifestTypes), through MakeOptions for ref's repository and
// MakeFetcher. Errors: those of the options, of the authentication
// handshake and of Fetcher::FetchManifest, unchanged (a mirror's own errors
// other than 404 and unreachable come back as "registry mirror <host>: ...";
// a bad PODWRIGHT_REGISTRY_MIRROR entry as "PODWRIGHT_REGISTRY_MIRROR: ...").
platform::Result<Descriptor> Get(const name::Reference& ref, const std::vector<Option>& options = {});

// Get, then Descriptor::Image.
platform::Result<std::shared_ptr<image::Image>> Image(const name::Reference& ref,
                                                      const std::vector<Option>& options = {});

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
