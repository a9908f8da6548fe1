// What every read from a registry needs: the reference being read, an HTTP
// client over the operation's authenticated transport, and the context of
// its requests; and the three reads built on them (a manifest, a blob, and
// whether a blob exists).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/http.h"
#include "platform/io.h"
#include "quarrystack/image/hash.h"
#include "quarrystack/image/manifest.h"
#include "quarrystack/name/name.h"
#include "quarrystack/remote/options.h"

namespace quarrystack::remote {

// The Accept lists of manifest requests, in the order sent.
// Image manifests: Docker schema 2, OCI.
std::span<const std::string_view> ImageManifestTypes();
// Indexes: Docker manifest list, OCI index.
std::span<const std::string_view> IndexTypes();
// Everything (Get): the two Docker schema 1 types, then the image manifest
// types, then the index types.
std::span<const std::string_view> AllManifestTypes();

// Documents read whole into memory are capped, so that a broken or hostile
// registry cannot make the client hold an endless body. Real manifests and
// configurations are far smaller.
inline constexpr int64_t kMaxManifestBytes = int64_t{4} << 20;
inline constexpr int64_t kMaxConfigBytes = int64_t{64} << 20;

// A copy of a Tag or Digest as a shared value.
name::ReferencePtr CopyReference(const name::Reference& ref);

// Constant after construction: safe for concurrent use.
class Fetcher {
 public:
  // `origin` is the reference the content stands for: ref itself, except
  // when a registry mirror serves ref's content (see Get).
  Fetcher(name::ReferencePtr ref, platform::http::Client client, platform::ContextPtr ctx,
          name::ReferencePtr origin = nullptr);

  const name::Reference& ref() const { return *ref_; }
  const name::ReferencePtr& ref_ptr() const { return ref_; }
  const name::ReferencePtr& origin() const { return origin_; }
  const platform::http::Client& client() const { return client_; }
  const platform::ContextPtr& context() const { return ctx_; }

  // A fetcher for another reference of the same repository (an index's
  // child), with the same client and context; its origin is the same
  // identifier in the origin's repository.
  std::shared_ptr<const Fetcher> ForDigest(const name::Digest& child) const;

  // <scheme>://<registry>/v2/<repository>/<resource>/<identifier>, all of
  // ref's repository; no query.
  platform::http::Url Url(std::string_view resource, std::string_view identifier) const;

  // GETs the manifest that `ref` (of this fetcher's repository) names, with
  // Accept: the given types joined by ",". Gives the bytes and a record of
  // them: media type = the Content-Type verbatim, size, digest = their
  // SHA-256 (or, for a "...v1+prettyjws" response, the Docker-Content-Digest
  // header when it parses), artifact type = the config media type of an
  // image manifest whose config is no configuration type. Errors: the
  // transport's, unchanged; transport::RegistryError for another status than 200;
  // "GET <url>: manifest exceeds the limit of 4194304 bytes"; for a Digest
  // ref, "manifest digest: %q does not match requested digest: %q for %q"
  // (the third value is this fetcher's ref).
  platform::Result<std::pair<std::string, image::Descriptor>> FetchManifest(
      const name::Reference& ref, std::span<const std::string_view> accept) const;

  // GETs the blob with the given context and gives its body, verified
  // against size and digest while it is read (verify::ReadCloser). A stated
  // Content-Length becomes the size when size is verify::kSizeUnknown, and
  // fails the call before any byte is read when it differs: "GET %s:
  // Content-Length header %d does not match expected size %d". Transport
  // failures come back redacted; other statuses as transport::RegistryError.
  platform::Result<std::unique_ptr<platform::io::ReadCloser>> FetchBlob(const platform::ContextPtr& ctx,
                                                                       int64_t size,
                                                                       const image::Hash& digest) const;

  // HEADs the blob: true for 200, false for 404, a transport::RegistryError for any
  // other status; transport failures come back redacted.
  platform::Result<bool> BlobExists(const image::Hash& digest) const;

 private:
  // Constant after construction.
  const name::ReferencePtr ref_;
  const platform::http::Client client_;
  const platform::ContextPtr ctx_;
  const name::ReferencePtr origin_;
};

// Builds the fetcher for ref: the authenticated transport of
// transport::NewWithContext (the options' context, ref's registry, auth and
// transport, the scope "repository:<repo>:pull"), whose errors (the ping,
// the first token exchange) come back unchanged. REQUIRES: o came from
// MakeOptions.
platform::Result<std::shared_ptr<const Fetcher>> MakeFetcher(const name::Reference& ref, const Options& o,
                                                             name::ReferencePtr origin = nullptr);

}  // namespace quarrystack::remote
