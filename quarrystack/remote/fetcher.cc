/*
 * Builds requests against a registry's /v2/ API and checks the answers. MakeFetcher wraps a
 * pull-scoped authenticated transport in one HTTP client and stores it, with a copy of the
 * reference and the context, in an immutable Fetcher. Each read builds its URL from the fetcher's
 * own reference, sends it through that client and lets CheckError turn unexpected statuses into
 * errors. FetchManifest buffers a capped body and derives a descriptor, while FetchBlob returns a
 * stream that verifies as it is read.
 */
#include "quarrystack/remote/fetcher.h"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "quarrystack/image/media_type.h"
#include "quarrystack/remote/transport/auth.h"
#include "quarrystack/remote/transport/error.h"
#include "quarrystack/remote/transport/redact.h"
#include "quarrystack/verify/verify.h"

namespace quarrystack::remote {

namespace http = platform::http;
namespace io = platform::io;
using platform::Result;
using platform::Unexpected;

namespace {

constexpr std::array<std::string_view, 2> kImageManifestTypes = {image::kDockerManifestV2, image::kOCIManifest};
constexpr std::array<std::string_view, 2> kIndexTypes = {image::kDockerManifestListV2, image::kOCIIndex};
constexpr std::array<std::string_view, 6> kAllManifestTypes = {
    image::kDockerManifestV1, image::kDockerManifestV1Signed, image::kDockerManifestV2,
    image::kOCIManifest,      image::kDockerManifestListV2,   image::kOCIIndex,
};

// Joins with bare commas, so {"a", "b"} gives "a,b" and an empty span gives an empty string.
std::string Join(std::span<const std::string_view> items) {
  std::string out;
  for (std::string_view item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

}  // namespace

std::span<const std::string_view> ImageManifestTypes() { return kImageManifestTypes; }
std::span<const std::string_view> IndexTypes() { return kIndexTypes; }
std::span<const std::string_view> AllManifestTypes() { return kAllManifestTypes; }

// Only Tag and Digest are copied; any other Reference subclass aborts the process instead of
// returning null.
name::ReferencePtr CopyReference(const name::Reference& ref) {
  if (const auto* tag = dynamic_cast<const name::Tag*>(&ref)) return std::make_shared<name::Tag>(*tag);
  if (const auto* digest = dynamic_cast<const name::Digest*>(&ref)) return std::make_shared<name::Digest>(*digest);
  std::abort();  // Tag and Digest are the only references
}

// origin_ is declared after ref_, so the fallback copies the already-moved-in ref_ rather than the
// moved-from argument.
Fetcher::Fetcher(name::ReferencePtr ref, http::Client client, platform::ContextPtr ctx, name::ReferencePtr origin)
    : ref_(std::move(ref)),
      client_(std::move(client)),
      ctx_(std::move(ctx)),
      origin_(origin != nullptr ? std::move(origin) : ref_) {}

// The child keeps this fetcher's repository, but its origin is rebuilt in the origin's repository,
// so content served by a mirror still maps back to the origin.
std::shared_ptr<const Fetcher> Fetcher::ForDigest(const name::Digest& child) const {
  return std::make_shared<const Fetcher>(std::make_shared<name::Digest>(child), client_, ctx_,
                                         std::make_shared<name::Digest>(origin_->Context().Digest(child.DigestStr())));
}

// Registry, scheme and repository always come from ref_, even when a caller passes another
// reference; only the identifier varies.
http::Url Fetcher::Url(std::string_view resource, std::string_view identifier) const {
  http::Url u;
  u.scheme = ref_->Scheme();
  u.host = ref_->RegistryStr();
  u.path = fmt::format("/v2/{}/{}/{}", ref_->RepositoryStr(), resource, identifier);
  return u;
}

Result<std::pair<std::string, image::Descriptor>> Fetcher::FetchManifest(
    const name::Reference& ref, std::span<const std::string_view> accept) const {
  http::Request req;
  req.method = "GET";
  req.url = Url("manifests", ref.Identifier());
  req.header.Set("Accept", Join(accept));
  req.ctx = ctx_;
  // The URL is copied because req is moved into Do, and the size error still needs to name it.
  const http::Url url = req.url;
  std::unique_ptr<http::Response> resp = PW_TRY(client_.Do(std::move(req)));
  PW_TRY(transport::CheckError(*resp, {200}));

  const auto too_large = [&] {
    return Unexpected(platform::Errorf("GET {}: manifest exceeds the limit of {} bytes",
                                       transport::RedactUrl(url).String(), kMaxManifestBytes));
  };
  // A declared oversize length fails before reading. Reading up to one byte past the cap catches
  // bodies that lie about or omit their length: 4194304 bytes pass, while 4194305 fail below.
  if (resp->content_length > kMaxManifestBytes) return too_large();
  io::LimitedReader limited(*resp->body, kMaxManifestBytes + 1);
  std::string bytes = PW_TRY(io::ReadAll(limited));
  if (static_cast<int64_t>(bytes.size()) > kMaxManifestBytes) return too_large();

  image::Descriptor desc;
  desc.media_type = resp->header.Get("Content-Type");
  desc.size = static_cast<int64_t>(bytes.size());
  desc.digest = PW_TRY(image::SHA256(*io::BytesReader::View(bytes))).first;
  if (desc.media_type == image::kDockerManifestV1Signed) {
    // Signed schema 1 manifests hash to another digest than their bytes.
    if (auto h = image::NewHash(resp->header.Get("Docker-Content-Digest"))) desc.digest = *h;
  }
  // Only Digest references are checked against the computed digest; a Tag accepts whatever the
  // registry returns.
  if (const auto* want = dynamic_cast<const name::Digest*>(&ref); want != nullptr) {
    if (desc.digest.String() != want->DigestStr()) {
      return Unexpected(platform::Errorf("manifest digest: {} does not match requested digest: {} for {}",
                                         platform::text::Quote(desc.digest.String()),
                                         platform::text::Quote(want->DigestStr()),
                                         platform::text::Quote(ref_->String())));
    }
  }
  // Bodies that do not parse as an image manifest, such as indexes, just leave artifact_type empty
  // instead of failing.
  if (auto m = image::ParseManifest(*io::BytesReader::View(bytes)); m && !image::IsConfig(m->config.media_type)) {
    desc.artifact_type = m->config.media_type;
  }
  return std::pair{std::move(bytes), std::move(desc)};
}

Result<std::unique_ptr<io::ReadCloser>> Fetcher::FetchBlob(const platform::ContextPtr& ctx, int64_t size,
                                                           const image::Hash& digest) const {
  http::Request req;
  req.method = "GET";
  req.url = Url("blobs", digest.String());
  req.ctx = ctx;
  const http::Url url = req.url;
  // Transport failures are redacted here, unlike FetchManifest, which passes them through PW_TRY
  // unchanged.
  auto sent = client_.Do(std::move(req));
  if (!sent) return Unexpected(transport::RedactError(sent.error()));
  std::unique_ptr<http::Response> resp = std::move(*sent);
  if (auto checked = transport::CheckError(*resp, {200}); !checked) {
    return Unexpected(checked.error());
  }
  // A negative Content-Length means unknown and skips the check. With an unknown size and a length
  // of 1000, size becomes 1000; with an expected size of 500 and a length of 1000, the call fails.
  if (resp->content_length >= 0) {
    if (size == verify::kSizeUnknown) size = resp->content_length;
    if (resp->content_length != size) {
      return Unexpected(platform::Errorf("GET {}: Content-Length header {} does not match expected size {}",
                                         url.String(), resp->content_length, size));
    }
  }
  return verify::ReadCloser(std::move(resp->body), size, digest);
}

Result<bool> Fetcher::BlobExists(const image::Hash& digest) const {
  http::Request req;
  req.method = "HEAD";
  req.url = Url("blobs", digest.String());
  req.ctx = ctx_;
  auto sent = client_.Do(std::move(req));
  if (!sent) return Unexpected(transport::RedactError(sent.error()));
  // 404 is accepted by CheckError so that a missing blob yields false rather than an error.
  PW_TRY(transport::CheckError(**sent, {200, 404}));
  return (*sent)->status_code == 200;
}

Result<std::shared_ptr<const Fetcher>> MakeFetcher(const name::Reference& ref, const Options& o,
                                                   name::ReferencePtr origin) {
  // The transport is scoped to pulls of ref's repository, and the reference is copied so the
  // fetcher does not depend on the caller's object.
  http::TransportPtr t = PW_TRY(transport::NewWithContext(o.context, ref.Context().registry(), o.auth, o.transport,
                                                          {ref.Scope(name::kPullScope)}));
  return std::make_shared<const Fetcher>(CopyReference(ref), http::Client(std::move(t)), o.context,
                                         std::move(origin));
}

}  // namespace quarrystack::remote
