/*
 * Pushes blobs and manifests to one registry repository over the distribution HTTP API, reporting
 * bytes to a shared Progress. UploadOne drives a single blob. It sends a HEAD for an existing
 * copy, then a POST that may mount the blob from another repository, then PATCH requests through
 * SendBlob, and finally a PUT commit. SendBlob chunks or streams the body, shrinks chunks after a
 * 413 and re-reads the registry's offset after a 416. Whole attempts are repeated by
 * transport::Retry, and a broken session is resumed through Resync. CommitImageManifest stores a
 * manifest through CommitManifest and re-uploads blobs that a refusal names; a manifest with a
 * subject also updates referrers, through a fallback tag index when the registry does not list
 * them. Each blob's Tally holds its share of the progress, so a restart can take back what it
 * counted.
 */
#include "quarrystack/remote/internal/writer.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/io.h"
#include "platform/text/text.h"
#include "quarrystack/image/layer.h"
#include "platform/json/bind.h"
#include "quarrystack/image/media_type.h"
#include "quarrystack/logs/logs.h"
#include "quarrystack/remote/fetcher.h"
#include "quarrystack/remote/mountable.h"
#include "quarrystack/remote/descriptor.h"
#include "quarrystack/remote/transport/error.h"
#include "quarrystack/remote/transport/redact.h"
#include "quarrystack/stream/stream.h"

namespace quarrystack::remote::internal {

namespace http = platform::http;
namespace io = platform::io;
namespace json = platform::json;
using platform::ContextPtr;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::Unexpected;

// What a push reads of a manifest before storing it: its media type, its
// subject, and its configuration's media type (the artifact type of a
// referrer). Everything else is ignored.
struct ConfigSummary {
  image::MediaType media_type;
};
struct ManifestSummary {
  image::MediaType media_type;
  std::optional<image::Descriptor> subject;
  ConfigSummary config;
};

const json::Fields<ConfigSummary>& JsonFields(const ConfigSummary*) {
  static const json::Fields<ConfigSummary> f{"ConfigSummary", {json::Field("mediaType", &ConfigSummary::media_type)}};
  return f;
}

// subject is optional, so a manifest without one leaves it empty and CommitManifest skips the
// referrers step.
const json::Fields<ManifestSummary>& JsonFields(const ManifestSummary*) {
  static const json::Fields<ManifestSummary> f{"ManifestSummary",
                                               {
                                                   json::Field("mediaType", &ManifestSummary::media_type),
                                                   json::Field("subject", &ManifestSummary::subject),
                                                   json::Field("config", &ManifestSummary::config),
                                               }};
  return f;
}

// The bytes of one blob counted in the push's progress. Shared by every
// stream opened for the blob, so that a resume can set the count to the
// registry's offset and a restart take all of it back. Holds the progress
// weakly: requests (with the streams their get_body opens) live on in the
// errors of their responses, which may reach the progress's own sink. Not
// in the anonymous namespace: Writer::Session holds one.
class Tally {
 public:
  explicit Tally(const std::shared_ptr<Progress>& progress) : progress_(progress) {}
  // counted_ is kept even without a progress, so a later SetTo still computes the right
  // difference; a zero step sends no update.
  void Add(int64_t n) {
    counted_ += n;
    if (auto p = progress_.lock(); p != nullptr && n != 0) p->Complete(n);
  }
  // Reports only the difference, which may be negative: with 300 counted, SetTo(100) calls
  // Add(-200) and the progress loses those 200 bytes.
  void SetTo(int64_t n) { Add(n - counted_.load()); }

 private:
  const std::weak_ptr<Progress> progress_;
  std::atomic<int64_t> counted_{0};
};

namespace {

// Counts the bytes read from a blob into its Tally.
class ProgressReader final : public io::ReadCloser {
 public:
  ProgressReader(std::unique_ptr<io::ReadCloser> rc, std::shared_ptr<Tally> tally)
      : rc_(std::move(rc)), tally_(std::move(tally)) {}

  // Counts exactly what each Read returned, so a short read adds only its bytes and a failed read
  // adds nothing.
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = PW_TRY(rc_->Read(buf));
    tally_->Add(static_cast<int64_t>(n));
    return n;
  }
  Status Close() override { return rc_->Close(); }

 private:
  const std::unique_ptr<io::ReadCloser> rc_;
  const std::shared_ptr<Tally> tally_;
};

// The first chunk size after a 413 to a streamed PATCH, and the smallest
// chunk when the registry names no minimum.
constexpr int64_t kFirstChunk = 64 << 20;
constexpr int64_t kSmallestChunk = 256;
// 416 answers in a row that move the upload no further before it fails.
constexpr int kMaxUnmovedRangeErrors = 3;

// A decimal count without sign; nullopt for anything else (or overflow).
std::optional<int64_t> ParseCount(std::string_view s) {
  // An empty text is no count, so a bare "0-" range yields nullopt.
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    // The check comes before the multiply: with n at most (INT64_MAX - 9) / 10, n * 10 + 9 still
    // fits in int64_t.
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The offset after "0-N" (or "bytes=0-N"): N+1, or 0 for "0-0"; nullopt
// for anything else.
std::optional<int64_t> OffsetAfterRange(std::string_view range) {
  // Strips the optional "bytes=" before requiring a range that starts at 0, so "bytes=0-1023"
  // gives 1024.
  if (range.starts_with("bytes=")) range.remove_prefix(6);
  if (!range.starts_with("0-")) return std::nullopt;
  const std::optional<int64_t> last = ParseCount(range.substr(2));
  if (!last) return std::nullopt;
  return *last == 0 ? 0 : *last + 1;
}

// Any error other than a transport::RegistryError carries no codes and answers false.
bool HasCode(const Error& err, std::string_view code) {
  const auto* reg = platform::As<transport::RegistryError>(err);
  if (reg == nullptr) return false;
  return std::any_of(reg->errors().begin(), reg->errors().end(),
                     [&](const transport::Diagnostic& d) { return d.code == code; });
}

}  // namespace

// Serialises index_ anew on each call; the media type is always kOCIIndex.
Result<std::string> FallbackTaggable::RawManifest() { return json::Marshal(index_); }

Result<image::MediaType> FallbackTaggable::MediaType() { return image::MediaType(image::kOCIIndex); }

// Digests the exact bytes that will be sent, so desc matches the body; a Taggable without
// HasMediaType is sent as kDockerManifestV2.
Result<std::pair<std::string, image::Descriptor>> UnpackTaggable(Taggable& t) {
  std::string bytes = PW_TRY(t.RawManifest());
  image::Descriptor desc;
  desc.media_type = image::kDockerManifestV2;
  if (auto* typed = dynamic_cast<HasMediaType*>(&t)) desc.media_type = PW_TRY(typed->MediaType());
  auto [digest, size] = PW_TRY(image::SHA256(*io::BytesReader::View(bytes)));
  desc.digest = std::move(digest);
  desc.size = size;
  return std::pair{std::move(bytes), std::move(desc)};
}

// Unwraps MountableLayer wrappers, however deeply nested, before checking for stream::Layer.
bool IsStreamingLayer(image::Layer& l) {
  if (auto* mountable = dynamic_cast<MountableLayer*>(&l)) return IsStreamingLayer(*mountable->layer());
  return dynamic_cast<stream::Layer*>(&l) != nullptr;
}

// The bytes a push would report: each distinct distributable layer once, plus the raw config's
// length and img.Size(). For example, two layers sharing a digest of 10 bytes add 10.
Result<int64_t> CountImage(image::Image& img, bool allow_nondistributable) {
  const std::vector<std::shared_ptr<image::Layer>> layers = PW_TRY(img.Layers());
  int64_t total = 0;
  std::set<image::Hash> seen;
  for (const auto& layer : layers) {
    const image::MediaType media_type = PW_TRY(layer->MediaType());
    // Non-distributable layers are skipped before the streaming check, so a skipped streaming
    // layer never fails the count.
    if (!image::IsDistributable(media_type) && !allow_nondistributable) continue;
    if (IsStreamingLayer(*layer)) return Unexpected(Error::New("cannot use stream.Layer and WithProgress"));
    image::Hash digest = PW_TRY(layer->Digest());
    if (!seen.insert(std::move(digest)).second) continue;
    total += PW_TRY(layer->Size());
  }
  total += static_cast<int64_t>(PW_TRY(img.RawConfigFile()).size());
  total += PW_TRY(img.Size());
  return total;
}

// Asks for push and pull on the target. It also asks for pull on each other repository of the same
// registry that a MountableLayer could be mounted from; the set removes duplicates and sorts them.
std::vector<std::string> ScopesForUploadingImage(const name::Repository& repo,
                                                 const std::vector<std::shared_ptr<image::Layer>>& layers) {
  std::set<std::string> sources;
  for (const auto& layer : layers) {
    const auto* mountable = dynamic_cast<const MountableLayer*>(layer.get());
    if (mountable == nullptr) continue;
    const name::Repository& source = mountable->reference().Context();
    // A source on another registry is left out, and the target itself is already covered by the
    // first scope.
    if (source.Name() != repo.Name() && source.RegistryStr() == repo.RegistryStr()) {
      sources.insert(mountable->reference().Scope(name::kPullScope));
    }
  }
  std::vector<std::string> scopes = {repo.Scope(fmt::format("{},{}", name::kPushScope, name::kPullScope))};
  scopes.insert(scopes.end(), sources.begin(), sources.end());
  return scopes;
}

// Holds the update back until something is complete, so setting the total on a fresh push sends
// nothing.
void Progress::SetTotal(int64_t total) {
  std::lock_guard lock(mu_);
  last_.total = total;
  has_total_ = true;
  if (last_.complete != 0) updates_->Send(image::Update{.total = last_.total, .complete = last_.complete});
}

// Counts made before the total is known are kept but not sent; the next SetTotal reports them.
void Progress::Complete(int64_t n) {
  std::lock_guard lock(mu_);
  last_.complete += n;
  if (has_total_) updates_->Send(image::Update{.total = last_.total, .complete = last_.complete});
}

// A null error sends nothing and does not take the lock.
void Progress::Err(const Error& err) {
  if (!err) return;
  std::lock_guard lock(mu_);
  updates_->Send(image::Update{.error = err});
}

void Progress::Close() { updates_->Close(); }

// Builds a URL on the repository's registry and scheme, with no query; callers supply the /v2/
// path.
http::Url Writer::UrlOf(std::string path) const {
  http::Url u;
  u.scheme = repo_.Scheme();
  u.host = repo_.RegistryStr();
  u.path = std::move(path);
  return u;
}

void Writer::IncrProgress(int64_t n) const {
  if (progress_ != nullptr) progress_->Complete(n);
}

// The Location is parsed first, so a malformed header fails even with no request to resolve
// against. Otherwise a relative Location such as "/v2/r/blobs/uploads/x" is resolved against the
// request's URL and becomes absolute.
Result<std::string> Writer::NextLocation(const http::Response& resp) {
  const std::string location = resp.header.Get("Location");
  if (location.empty()) return Unexpected(Error::New("missing Location header"));
  http::Url parsed = PW_TRY(http::ParseUrl(location));
  if (resp.request == nullptr) return parsed.String();
  http::Url resolved = PW_TRY(http::ResolveReference(resp.request->url, location));
  return resolved.String();
}

// Any HTTP status counts as success here, and callers check it with transport::CheckError. A
// transport failure goes through transport::RedactError before it is returned.
Result<std::unique_ptr<http::Response>> Writer::Send(http::Request req) const {
  auto resp = client_.Do(std::move(req));
  if (!resp) return Unexpected(transport::RedactError(resp.error()));
  return resp;
}

// 200 means present and 404 absent; any other status is an error rather than false.
Result<bool> Writer::CheckExistingBlob(const ContextPtr& ctx, const image::Hash& digest) const {
  http::Request req;
  req.method = "HEAD";
  req.url = UrlOf(fmt::format("/v2/{}/blobs/{}", repo_.RepositoryStr(), digest.String()));
  req.ctx = ctx;
  std::unique_ptr<http::Response> resp = PW_TRY(Send(std::move(req)));
  PW_TRY(transport::CheckError(*resp, {200, 404}));
  return resp->status_code == 200;
}

// Opens an upload session. A cross-repository mount is asked for only when both from and mount are
// given, and origin adds the source registry to that request.
Result<Writer::Upload> Writer::InitiateUpload(const ContextPtr& ctx, std::string_view from, std::string_view mount,
                                              std::string_view origin) const {
  http::Request req;
  req.method = "POST";
  req.url = UrlOf(fmt::format("/v2/{}/blobs/uploads/", repo_.RepositoryStr()));
  if (!mount.empty() && !from.empty()) {
    http::QueryValues query = {{"mount", {std::string(mount)}}, {"from", {std::string(from)}}};
    if (!origin.empty()) query["origin"] = {std::string(origin)};
    req.url.raw_query = http::EncodeQuery(query);
  }
  req.header.Set("Content-Type", "application/json");
  req.ctx = ctx;
  std::unique_ptr<http::Response> resp = PW_TRY(Send(std::move(req)));
  const Status checked = transport::CheckError(*resp, {201, 202});
  // A 202 opens a session at its Location; a 201 to a mount request means the blob is already in
  // place.
  if (checked && resp->status_code == 202) {
    Upload upload{.location = PW_TRY(NextLocation(*resp))};
    // An OCI-Chunk-Min-Length that is missing, zero or not a count leaves min_chunk at its
    // default.
    if (auto min = ParseCount(platform::text::TrimSpace(resp->header.Get("OCI-Chunk-Min-Length"))); min && *min > 0) {
      upload.min_chunk = *min;
    }
    return upload;
  }
  if (checked) return Upload{.mounted = true};
  resp.reset();  // closed before the next request
  // A failed mount from another registry is tried once more as a plain upload; the recursive call
  // has no origin, so it cannot recurse again.
  if (!origin.empty() && origin != repo_.RegistryStr()) {
    logs::Warn().Printf("retrying without mount: {}", checked.error().Message());
    return InitiateUpload(ctx, "", "", "");
  }
  return Unexpected(checked.error());
}

// Keeps any query the registry put into the Location and adds digest to it; only a 201 completes
// the blob.
Status Writer::CommitBlob(const ContextPtr& ctx, std::string_view location, std::string_view digest) const {
  http::Url url = PW_TRY(http::ParseUrl(location));
  http::QueryValues query = PW_TRY(http::ParseQuery(url.raw_query));
  query["digest"] = {std::string(digest)};
  url.raw_query = http::EncodeQuery(query);

  http::Request req;
  req.method = "PUT";
  req.url = std::move(url);
  req.header.Set("Content-Type", "application/octet-stream");
  req.ctx = ctx;
  std::unique_ptr<http::Response> resp = PW_TRY(Send(std::move(req)));
  return transport::CheckError(*resp, {201});
}

// A status other than 200 or 204, or a Range that is not "0-N", yields nullopt rather than an
// error, so Resync treats the session as lost. A new Location in the answer replaces the old one.
Result<std::optional<Writer::Standing>> Writer::UploadStatus(const ContextPtr& ctx, std::string_view location) const {
  http::Request req;
  req.method = "GET";
  req.url = PW_TRY(http::ParseUrl(location));
  req.ctx = ctx;
  std::unique_ptr<http::Response> resp = PW_TRY(Send(std::move(req)));
  if (resp->status_code != 204 && resp->status_code != 200) return std::optional<Standing>();
  const std::optional<int64_t> offset = OffsetAfterRange(resp->header.Get("Range"));
  if (!offset) return std::optional<Standing>();
  Standing standing{.location = std::string(location), .offset = *offset};
  if (resp->header.Has("Location")) standing.location = PW_TRY(NextLocation(*resp));
  return std::optional<Standing>(std::move(standing));
}

// An unparsable location sends no request at all.
void Writer::CancelUpload(const ContextPtr& ctx, std::string_view location) const {
  http::Request req;
  req.method = "DELETE";
  auto url = http::ParseUrl(location);
  if (!url) return;
  req.url = std::move(*url);
  req.ctx = ctx;
  Send(std::move(req)).IgnoreError();  // a cancel that fails changes nothing
}

// One blob's upload session, kept across the attempts of UploadOne.
struct Writer::Session {
  // The newest Location of the open session; empty when none is open.
  std::string location;
  // The bytes the registry holds, as far as this side knows.
  int64_t offset = 0;
  // The blob's size; -1 when unknown (a streaming layer).
  int64_t size = -1;
  // The registry's OCI-Chunk-Min-Length, or 0 when it named none; 413 handling never shrinks a
  // chunk below it.
  int64_t min_chunk = 0;
  // Bytes per PATCH; 0: everything in one streamed PATCH.
  int64_t chunk = 0;
  // A PATCH or the commit went out in this session.
  bool sent = false;
  // The session was taken up again after a failed attempt.
  bool resumed = false;
  // Kept across the fresh sessions of one UploadOne, so each restart resets the same count.
  std::shared_ptr<Tally> tally;
};

// Adopts the registry's offset and location and moves the tally to that offset. Returns false when
// the registry no longer reports the session, or claims more bytes than the blob has (offset 120
// for a 100-byte blob).
Result<bool> Writer::Resync(const ContextPtr& ctx, Session& session) const {
  std::optional<Standing> standing = PW_TRY(UploadStatus(ctx, session.location));
  if (!standing) return false;
  if (session.size >= 0 && standing->offset > session.size) return false;
  session.location = std::move(standing->location);
  session.offset = standing->offset;
  session.tally->SetTo(session.offset);
  return true;
}

Result<std::unique_ptr<http::Response>> Writer::Patch(const ContextPtr& ctx, const std::shared_ptr<image::Layer>& layer,
                                                      Session& session, io::Reader& rc, int64_t length) const {
  http::Request req;
  req.method = "PATCH";
  req.url = PW_TRY(http::ParseUrl(session.location));
  req.header.Set("Content-Type", "application/octet-stream");
  // Captured before sending, so a replayed body starts at the same place.
  const int64_t offset = session.offset;
  if (length >= 0) {
    // Content-Range names inclusive bytes: offset 100 with length 50 gives "100-149".
    req.header.Set("Content-Range", fmt::format("{}-{}", offset, offset + length - 1));
    req.content_length = length;
  } else {
    // -1 sends a body of unknown length: the whole rest of rc in one PATCH.
    req.content_length = -1;
  }
  auto limited = std::make_unique<io::LimitedReader>(rc, length >= 0 ? static_cast<uint64_t>(length) : UINT64_MAX);
  // A null close, because rc belongs to SendBlob, which closes it after its requests.
  std::unique_ptr<io::ReadCloser> body = std::make_unique<io::FuncReadCloser>(std::move(limited), nullptr);
  std::shared_ptr<Tally> tally = session.tally;
  req.body = std::make_unique<ProgressReader>(std::move(body), tally);
  // A streaming layer's bytes cannot be read twice; any other is opened
  // again at the same offset (for a redirect), its count started over.
  if (!IsStreamingLayer(*layer)) {
    req.get_body = [layer, offset, length, tally]() -> Result<std::unique_ptr<io::ReadCloser>> {
      std::shared_ptr<io::ReadCloser> again = PW_TRY(image::CompressedFrom(*layer, offset));
      tally->SetTo(offset);
      auto part = std::make_unique<io::LimitedReader>(*again, length >= 0 ? static_cast<uint64_t>(length) : UINT64_MAX);
      auto owned = std::make_unique<io::FuncReadCloser>(std::move(part), [again]() { return again->Close(); });
      return std::unique_ptr<io::ReadCloser>(std::make_unique<ProgressReader>(std::move(owned), tally));
    };
  }
  req.ctx = ctx;
  // Set before the request goes out, so even a PATCH that failed in transit makes a later attempt
  // ask the registry for its offset.
  session.sent = true;
  return Send(std::move(req));
}

Status Writer::SendBlob(const ContextPtr& ctx, const std::shared_ptr<image::Layer>& layer, Session& session) const {
  int unmoved = 0;  // 416s in a row that moved nothing
  // A blob still being written (a growing file) has a size once it is
  // complete.
  auto* const pending = dynamic_cast<image::PendingLayer*>(layer.get());
  // Done once the whole known size is held. A 0-byte blob also needs one PATCH to have gone out,
  // since offset 0 alone proves nothing was sent.
  const auto all_sent = [&] {
    return session.size >= 0 && session.offset >= session.size && (session.offset > 0 || session.sent);
  };
  for (;;) {
    // A pending layer's size is asked for on each pass; a failed Size leaves it unknown.
    if (session.size < 0 && pending != nullptr) {
      if (auto size = layer->Size()) session.size = *size;
    }
    if (all_sent()) return platform::Ok();
    // Opening at the offset lets a resumed or resynced session skip the bytes the registry already
    // holds.
    std::unique_ptr<io::ReadCloser> rc =
        PW_TRY(session.offset == 0 ? layer->Compressed() : image::CompressedFrom(*layer, session.offset));
    // What ended the requests on rc: done, or a refusal after which the
    // registry's offset is read again and the blob opened anew there.
    enum class Next { kDone, kResync };
    const Result<Next> sent = [&]() -> Result<Next> {
      for (;;) {
        int64_t length = -1;
        // With a pending layer and chunking, a chunk is sent only once offset + chunk bytes exist;
        // AwaitBytes returns the final size instead when the blob ends first.
        if (session.size < 0 && session.chunk > 0 && pending != nullptr) {
          // A chunk goes once it is written whole; the last once the blob
          // is complete.
          if (const auto size = PW_TRY(pending->AwaitBytes(ctx, session.offset + session.chunk))) {
            session.size = *size;
            if (all_sent()) return Next::kDone;
          } else {
            length = session.chunk;
          }
        }
        // For example, size 100 MiB, chunk 64 MiB and offset 64 MiB give min(64, 36) = 36 MiB.
        // Without chunks, a resumed upload sends the rest with a Content-Range, and a fresh one
        // streams.
        if (length < 0 && session.size > 0 && session.chunk > 0) {
          length = std::min(session.chunk, session.size - session.offset);
        } else if (length < 0 && session.size >= 0 && session.offset > 0) {
          length = session.size - session.offset;
        }
        std::unique_ptr<http::Response> resp = PW_TRY(Patch(ctx, layer, session, *rc, length));
        if (resp->status_code == 416 || resp->status_code == 413) {
          const Error refused = transport::CheckError(*resp, {}).error();
          if (resp->status_code == 413) {
            // The floor is the registry's minimum chunk, or 256 bytes when the minimum is smaller.
            const int64_t floor = std::max(session.min_chunk, kSmallestChunk);
            // A blob read once (a stream) cannot be cut into chunks.
            if ((session.size < 0 && pending == nullptr) || (session.chunk > 0 && session.chunk <= floor)) {
              return Unexpected(refused);
            }
            // Each 413 halves the chunk. The first cut is 64 MiB for a blob of unknown size, or
            // else half the remaining bytes capped at 64 MiB, so 10 MiB left gives 5 MiB.
            const int64_t smaller = session.chunk > 0   ? session.chunk / 2
                                    : session.size < 0 ? kFirstChunk
                                                       : std::min(kFirstChunk, (session.size - session.offset) / 2);
            session.chunk = std::max(smaller, floor);
            logs::Warn().Printf("request body too large, sending chunks of {} bytes: {}", session.chunk, refused.Message());
          } else {
            ++unmoved;
            // Three 416s in a row with no change of offset give up with the last refusal.
            if (unmoved >= kMaxUnmovedRangeErrors) return Unexpected(refused);
          }
          const int64_t before = session.offset;
          // Either refusal reads the registry's offset again, and a session the registry no longer
          // knows fails with the refusal.
          if (!PW_TRY(Resync(ctx, session))) return Unexpected(refused);
          if (session.offset != before) unmoved = 0;
          // The outer loop then closes rc and opens the blob again at the new offset.
          return Next::kResync;
        }
        PW_TRY(transport::CheckError(*resp, {204, 202, 201}));
        // Every answer may move the session, so the next PATCH or the commit uses the newest
        // Location.
        session.location = PW_TRY(NextLocation(*resp));
        unmoved = 0;
        if (length < 0) {
          // A streamed PATCH sent everything rc had; with an unknown size, the offset stays where
          // it was.
          if (session.size >= 0) session.offset = session.size;
          return Next::kDone;
        }
        session.offset += length;
        // The registry's own count wins over ours.
        if (auto after = OffsetAfterRange(resp->header.Get("Range")); after && *after != session.offset && *after > 0) {
          session.offset = *after;
          session.tally->SetTo(session.offset);
          return Next::kResync;
        }
        if (all_sent()) return Next::kDone;
      }
    }();
    // rc is closed on every path. For a resync its error is dropped, and a request error wins over
    // it.
    const Status closed = rc->Close();
    const Next next = PW_TRY(sent);
    if (next == Next::kDone) {
      PW_TRY(closed);  // a stream that fails at its end has not given the whole blob
      return platform::Ok();
    }
  }
}

Status Writer::UploadOne(const ContextPtr& ctx, const std::shared_ptr<image::Layer>& layer) const {
  Session session;
  session.tally = std::make_shared<Tally>(progress_);
  const bool streaming = IsStreamingLayer(*layer);
  // Whether the registry holds the blob now (a commit whose answer was lost).
  const auto committed_already = [&](const ContextPtr& once) -> Result<bool> {
    auto digest = layer->Digest();
    if (!digest) return false;
    if (!PW_TRY(CheckExistingBlob(once, *digest))) return false;
    session.tally->SetTo(PW_TRY(layer->Size()));
    logs::Progress().Printf("pushed blob: {}", digest->String());
    if (report_) report_(*digest, BlobOutcome::kPushed);
    return true;
  };
  const auto attempt = [&]() -> Status {
    // Requests inside an attempt use this context, while transport::Retry repeats whole attempts.
    const ContextPtr once = transport::WithoutRetries(ctx);
    for (int pass = 0;; ++pass) {
      bool resume = false;
      // A streaming layer cannot be reopened at an offset, so its broken session is never resumed;
      // a session that sent nothing has nothing to resume.
      if (!session.location.empty() && session.sent && !streaming) {
        resume = PW_TRY(Resync(once, session));
        // A session that is gone may mean the commit went through and only its answer was lost.
        if (!resume && PW_TRY(committed_already(once))) {
          session.location.clear();
          return platform::Ok();
        }
      }
      if (!resume && !session.location.empty()) {
        CancelUpload(once, session.location);
        session.location.clear();
      }
      if (resume) {
        session.resumed = true;
      } else {
        // A fresh session keeps the tally and takes back what earlier attempts counted.
        session = Session{.chunk = chunk_size_, .tally = session.tally};
        session.tally->SetTo(0);
        std::string mount;
        // A layer that knows its digest can be found or mounted, and its size guides the chunks. A
        // streaming layer skips both steps and starts with size -1.
        if (auto digest = layer->Digest()) {
          if (PW_TRY(CheckExistingBlob(once, *digest))) {
            session.tally->SetTo(PW_TRY(layer->Size()));
            logs::Progress().Printf("existing blob: {}", *digest);
            if (report_) report_(*digest, BlobOutcome::kExisting);
            return platform::Ok();
          }
          mount = digest->String();
          session.size = PW_TRY(layer->Size());
        }
        std::string from, origin;
        if (const auto* mountable = dynamic_cast<const MountableLayer*>(layer.get())) {
          from = mountable->reference().RepositoryStr();
          origin = mountable->reference().RegistryStr();
        }
        const Upload upload = PW_TRY(InitiateUpload(once, from, mount, origin));
        if (upload.mounted) {
          session.tally->SetTo(PW_TRY(layer->Size()));
          const image::Hash digest = PW_TRY(layer->Digest());
          logs::Progress().Printf("mounted blob: {}", digest.String());
          if (report_) report_(digest, BlobOutcome::kMounted);
          return platform::Ok();
        }
        session.location = upload.location;
        session.min_chunk = upload.min_chunk;
        // A configured chunk below the registry's minimum is raised to it, while 0 keeps the
        // single streamed PATCH.
        if (session.chunk > 0) session.chunk = std::max(session.chunk, session.min_chunk);
      }
      PW_TRY(SendBlob(once, layer, session));
      const image::Hash digest = PW_TRY(layer->Digest());  // a streaming layer knows it now
      // Settles the count at the layer's size, wherever resyncs left it.
      if (progress_ != nullptr) session.tally->SetTo(PW_TRY(layer->Size()));
      const Status commit = CommitBlob(once, session.location, digest.String());
      // When the commit finds the session unknown, a HEAD checks whether the blob is already
      // stored.
      if (!commit && HasCode(commit.error(), transport::kBlobUploadUnknownErrorCode) && PW_TRY(committed_already(once))) {
        session.location.clear();
        return platform::Ok();
      }
      // Applies only on the first pass of a resumed session. The continue leaves sent false, so
      // the next pass cancels and starts fresh; that new session is not resumed and cannot come
      // back here.
      if (!commit && session.resumed && pass == 0 && HasCode(commit.error(), transport::kDigestInvalidErrorCode)) {
        // The registry kept bytes at a wrong place: once more from the start.
        logs::Warn().Printf("retrying the whole blob: {}", commit.error().Message());
        session.sent = false;
        continue;
      }
      PW_TRY(commit);
      session.location.clear();
      logs::Progress().Printf("pushed blob: {}", digest.String());
      if (report_) report_(digest, BlobOutcome::kPushed);
      return platform::Ok();
    }
  };
  // predicate_ decides which failed attempts are repeated and backoff_ how long to wait between
  // them. A final failure cancels any open session and takes the blob's bytes back out of the
  // progress.
  const Status uploaded = transport::Retry(attempt, predicate_, backoff_, ctx);
  if (!uploaded) {
    if (!session.location.empty()) CancelUpload(transport::WithoutRetries(ctx), session.location);
    session.tally->SetTo(0);
  }
  return uploaded;
}

Status Writer::CommitManifest(const ContextPtr& ctx, Taggable& t, const name::Reference& ref) const {
  // The summary is read once, from a first RawManifest; each attempt unpacks the Taggable again
  // for the bytes it sends.
  const std::string raw = PW_TRY(t.RawManifest());
  ManifestSummary summary;
  PW_TRY(json::Unmarshal(raw, summary));

  const auto attempt = [&]() -> Status {
    const ContextPtr once = transport::WithoutRetries(ctx);
    auto [bytes, desc] = PW_TRY(UnpackTaggable(t));
    // Shared so that get_body can replay the same bytes after a redirect, for as long as the
    // request lives.
    auto body = std::make_shared<const std::string>(std::move(bytes));

    http::Request req;
    req.method = "PUT";
    req.url = UrlOf(fmt::format("/v2/{}/manifests/{}", repo_.RepositoryStr(), ref.Identifier()));
    req.header.Set("Content-Type", desc.media_type);
    req.body = io::BytesReader::View(*body);
    req.content_length = static_cast<int64_t>(body->size());
    req.get_body = [body]() -> Result<std::unique_ptr<io::ReadCloser>> {
      return std::unique_ptr<io::ReadCloser>(io::BytesReader::View(*body));
    };
    req.ctx = once;
    {
      std::unique_ptr<http::Response> resp = PW_TRY(Send(std::move(req)));
      PW_TRY(transport::CheckError(*resp, {200, 201, 202}));
    }

    if (summary.subject) {
      // The referrer's record: the stored manifest's digest and size, its media type, and its
      // config's media type as artifact type.
      const image::Descriptor add{.media_type = summary.media_type,
                                  .size = desc.size,
                                  .digest = desc.digest,
                                  .artifact_type = summary.config.media_type};
      // A failure here repeats the whole attempt, manifest included.
      PW_TRY(CommitSubjectReferrers(once, ref.Context().Digest(summary.subject->digest.String()), add));
    }
    logs::Progress().Printf("{}: digest: {} size: {}", ref.String(), desc.digest.String(), desc.size);
    // The manifest's bytes join the progress only after the store and any referrers update have
    // succeeded.
    IncrProgress(desc.size);
    return platform::Ok();
  };
  return transport::Retry(attempt, predicate_, backoff_, ctx);
}

namespace {

// The blobs among `blobs` that err, a refused manifest store, says the
// registry does not know; nullopt when err is no such refusal or names none
// of them. A refusal that names no digest (details are optional) stands for
// all of them.
std::optional<std::vector<std::shared_ptr<image::Layer>>> UnknownBlobs(
    const Error& err, const std::vector<std::shared_ptr<image::Layer>>& blobs) {
  // Only a refused PUT, a manifest store, is read; any other failure yields nullopt.
  const auto* refused = platform::As<transport::RegistryError>(err);
  if (refused == nullptr || refused->request() == nullptr || refused->request()->method != "PUT") return std::nullopt;
  bool unknown = false;
  std::set<image::Hash> named;
  for (const transport::Diagnostic& d : refused->errors()) {
    if (d.code != transport::kManifestBlobUnknownErrorCode && d.code != transport::kBlobUnknownErrorCode) continue;
    unknown = true;
    if (!d.detail) continue;
    // A digest text, or an object with a "digest" member.
    const json::Value* digest = &*d.detail;
    if (digest->is_object()) {
      auto member = digest->find("digest");
      if (member == digest->end()) continue;
      digest = &*member;
    }
    // A detail without a parsable digest still marks the refusal as unknown-blob but names
    // nothing.
    if (!digest->is_string()) continue;
    if (auto hash = image::NewHash(digest->get<std::string>())) named.insert(std::move(*hash));
  }
  if (!unknown) return std::nullopt;
  // With no digest named, every blob of the push is rechecked.
  if (named.empty()) return blobs;
  std::vector<std::shared_ptr<image::Layer>> ours;
  for (const auto& blob : blobs) {
    auto digest = blob->Digest();
    if (digest && named.contains(*digest)) ours.push_back(blob);
  }
  // Digests that belong to none of these blobs give no blob to send again.
  if (ours.empty()) return std::nullopt;
  return ours;
}

}  // namespace

Status Writer::CommitImageManifest(const ContextPtr& ctx, Taggable& t, const name::Reference& ref,
                                   const std::vector<std::shared_ptr<image::Layer>>& blobs) const {
  // The blobs the last refusal named; checked before the next store.
  std::vector<std::shared_ptr<image::Layer>> recheck;
  const auto attempt = [&]() -> Status {
    // Taken out first: a failed check or upload is no refusal to retry.
    for (const auto& blob : std::exchange(recheck, {})) {
      const image::Hash digest = PW_TRY(blob->Digest());
      if (PW_TRY(CheckExistingBlob(ctx, digest))) continue;
      if (IsStreamingLayer(*blob)) continue;  // read once already: the refusal stands
      logs::Warn().Printf("blob {} is missing after the push: sending it again", digest.String());
      IncrProgress(-PW_TRY(blob->Size()));  // counted again by the upload
      PW_TRY(UploadOne(ctx, blob));
    }
    // CommitManifest retries on its own with predicate_; this loop only adds rounds after a blob
    // refusal.
    Status stored = CommitManifest(ctx, t, ref);
    if (!stored) {
      if (auto unknown = UnknownBlobs(stored.error(), blobs)) recheck = std::move(*unknown);
    }
    return stored;
  };
  // Only a refusal for blobs of this push is worth another store; every
  // other failure was retried as far as it deserves inside the attempt.
  const transport::Predicate refused_for_ours = [&](const Error&) { return !recheck.empty(); };
  // For example, a store refused for blob B leaves recheck holding B. The next attempt re-uploads
  // B if the registry lacks it, then stores the manifest again.
  return transport::Retry(attempt, refused_for_ours, backoff_, ctx);
}

Status Writer::CommitSubjectReferrers(const ContextPtr& ctx, const name::Digest& subject,
                                      const image::Descriptor& add) const {
  {
    http::Request req;
    req.method = "GET";
    req.url = UrlOf(fmt::format("/v2/{}/referrers/{}", repo_.RepositoryStr(), subject.DigestStr()));
    req.header.Set("Accept", image::kOCIIndex);
    req.ctx = ctx;
    std::unique_ptr<http::Response> resp = PW_TRY(Send(std::move(req)));
    // 200 means the registry serves referrers itself; a 404 or 400 leads to the fallback tag
    // index, and any other status fails.
    PW_TRY(transport::CheckError(*resp, {200, 404, 400}));
    if (resp->status_code == 200) return platform::Ok();  // the registry keeps the referrers itself
  }

  const name::Tag tag = FallbackTag(subject);
  std::optional<image::IndexManifest> stored = PW_TRY(ReadFallbackIndex(ctx, tag));
  image::IndexManifest index;
  if (!stored) {
    // A first referrer starts a new OCI index that holds only add.
    index = image::IndexManifest{.schema_version = 2, .media_type = image::kOCIIndex, .manifests = {{add}}};
  } else if (std::any_of(stored->manifests->begin(), stored->manifests->end(),
                         [&](const image::Descriptor& d) { return d.digest == add.digest; })) {
    // A referrer already listed by digest leaves the index as it is, so a repeated push stores
    // nothing.
    logs::Progress().Printf("fallback tag {} already had referrer", tag.String());
    return platform::Ok();
  } else {
    index = std::move(*stored);
    index.manifests->push_back(add);
  }
  // Sorted by digest text, so the stored index does not depend on push order.
  std::sort(index.manifests->begin(), index.manifests->end(),
            [](const image::Descriptor& a, const image::Descriptor& b) { return a.digest.String() < b.digest.String(); });
  logs::Progress().Printf("updating fallback tag {} with new referrer", tag.String());
  // The index has no subject, so storing it through CommitManifest updates no further referrers.
  FallbackTaggable taggable(std::move(index));
  return CommitManifest(ctx, taggable, tag);
}

Result<std::optional<image::IndexManifest>> Writer::ReadFallbackIndex(const ContextPtr& ctx, const name::Tag& tag) const {
  http::Request req;
  req.method = "GET";
  req.url = UrlOf(fmt::format("/v2/{}/manifests/{}", repo_.RepositoryStr(), tag.TagStr()));
  req.header.Set("Accept", image::kOCIIndex);
  req.ctx = ctx;
  std::unique_ptr<http::Response> resp = PW_TRY(Send(std::move(req)));
  PW_TRY(transport::CheckError(*resp, {200, 404}));
  if (resp->status_code == 404) return std::optional<image::IndexManifest>();

  // Reading at most one byte past the limit exposes an oversized body without reading all of it.
  io::LimitedReader limited(*resp->body, kMaxManifestBytes + 1);
  const std::string body = PW_TRY(io::ReadAll(limited));
  if (static_cast<int64_t>(body.size()) > kMaxManifestBytes) {
    return Unexpected(platform::Errorf("fallback tag manifest exceeds the limit of {} bytes", kMaxManifestBytes));
  }
  image::IndexManifest index = PW_TRY(image::ParseIndexManifest(*io::BytesReader::View(body)));
  if (index.schema_version != 2) {
    return Unexpected(platform::Errorf("fallback tag manifest is not a schema version 2: {}", index.schema_version));
  }
  if (index.media_type != image::kOCIIndex) {
    // The media type is the registry's text: shown escaped, and cut.
    const platform::text::Shortened shown = platform::text::EscapeControlCut(index.media_type, 256);
    return Unexpected(platform::Errorf("fallback tag manifest is not an OCI image index: {}{}", shown.text,
                                       shown.cut ? " [cut]" : ""));
  }
  // An index without a manifests list gets an empty one, so CommitSubjectReferrers can dereference
  // it.
  if (!index.manifests) index.manifests.emplace();
  return std::optional<image::IndexManifest>(std::move(index));
}

}  // namespace quarrystack::remote::internal
