#include "quarrystack/remote/internal/writer.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/io.h"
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

const json::Fields<ManifestSummary>& JsonFields(const ManifestSummary*) {
  static const json::Fields<ManifestSummary> f{"ManifestSummary",
                                               {
                                                   json::Field("mediaType", &ManifestSummary::media_type),
                                                   json::Field("subject", &ManifestSummary::subject),
                                                   json::Field("config", &ManifestSummary::config),
                                               }};
  return f;
}

namespace {

// Closes a response body on every way out of a scope.
class BodyCloser {
 public:
  explicit BodyCloser(http::Response& resp) : resp_(resp) {}
  ~BodyCloser() { resp_.body->Close().IgnoreError(); }  // nothing more is wanted of it
  BodyCloser(const BodyCloser&) = delete;
  BodyCloser& operator=(const BodyCloser&) = delete;

 private:
  http::Response& resp_;
};

// Counts the bytes read from a blob into the push's progress. The count is
// shared by every stream opened for one PATCH, so that a failure can take
// all of it back.
class ProgressReader final : public io::ReadCloser {
 public:
  ProgressReader(std::unique_ptr<io::ReadCloser> rc, std::shared_ptr<std::atomic<int64_t>> count,
                 std::shared_ptr<Progress> progress)
      : rc_(std::move(rc)), count_(std::move(count)), progress_(std::move(progress)) {}

  Result<size_t> Read(std::span<char> buf) override {
    size_t n = PW_TRY(rc_->Read(buf));
    *count_ += static_cast<int64_t>(n);
    progress_->Complete(static_cast<int64_t>(n));
    return n;
  }
  Status Close() override { return rc_->Close(); }

 private:
  const std::unique_ptr<io::ReadCloser> rc_;
  const std::shared_ptr<std::atomic<int64_t>> count_;
  const std::shared_ptr<Progress> progress_;
};

}  // namespace

Result<std::string> FallbackTaggable::RawManifest() { return json::Marshal(index_); }

Result<image::MediaType> FallbackTaggable::MediaType() { return image::MediaType(image::kOCIIndex); }

Result<std::pair<std::string, image::Descriptor>> UnpackTaggable(Taggable& t) {
  std::string bytes = PW_TRY(t.RawManifest());
  image::Descriptor desc;
  desc.media_type = image::kDockerManifestV2;
  if (auto* typed = dynamic_cast<WithMediaType*>(&t)) desc.media_type = PW_TRY(typed->MediaType());
  auto [digest, size] = PW_TRY(image::SHA256(*io::BytesReader::View(bytes)));
  desc.digest = std::move(digest);
  desc.size = size;
  return std::pair{std::move(bytes), std::move(desc)};
}

bool IsStreamingLayer(image::Layer& l) {
  if (auto* mountable = dynamic_cast<MountableLayer*>(&l)) return IsStreamingLayer(*mountable->layer());
  return dynamic_cast<stream::Layer*>(&l) != nullptr;
}

Result<int64_t> CountImage(image::Image& img, bool allow_nondistributable) {
  const std::vector<std::shared_ptr<image::Layer>> layers = PW_TRY(img.Layers());
  int64_t total = 0;
  std::set<image::Hash> seen;
  for (const auto& layer : layers) {
    const image::MediaType media_type = PW_TRY(layer->MediaType());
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

std::vector<std::string> ScopesForUploadingImage(const name::Repository& repo,
                                                 const std::vector<std::shared_ptr<image::Layer>>& layers) {
  std::set<std::string> sources;
  for (const auto& layer : layers) {
    const auto* mountable = dynamic_cast<const MountableLayer*>(layer.get());
    if (mountable == nullptr) continue;
    const name::Repository& source = mountable->reference().Context();
    if (source.Name() != repo.Name() && source.RegistryStr() == repo.RegistryStr()) {
      sources.insert(mountable->reference().Scope(name::kPullScope));
    }
  }
  std::vector<std::string> scopes = {repo.Scope(fmt::format("{},{}", name::kPushScope, name::kPullScope))};
  scopes.insert(scopes.end(), sources.begin(), sources.end());
  return scopes;
}

void Progress::SetTotal(int64_t total) {
  std::lock_guard lock(mu_);
  last_.total = total;
}

void Progress::Complete(int64_t n) {
  std::lock_guard lock(mu_);
  last_.complete += n;
  updates_->Send(image::Update{.total = last_.total, .complete = last_.complete});
}

void Progress::Err(const Error& err) {
  if (!err) return;
  std::lock_guard lock(mu_);
  updates_->Send(image::Update{.error = err});
}

void Progress::Close() { updates_->Close(); }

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

Result<std::string> Writer::NextLocation(const http::Response& resp) {
  const std::string location = resp.header.Get("Location");
  if (location.empty()) return Unexpected(Error::New("missing Location header"));
  http::Url parsed = PW_TRY(http::ParseUrl(location));
  if (resp.request == nullptr) return parsed.String();
  http::Url resolved = PW_TRY(http::ResolveReference(resp.request->url, location));
  return resolved.String();
}

Result<std::unique_ptr<http::Response>> Writer::Send(http::Request req) const {
  auto resp = client_.Do(std::move(req));
  if (!resp) return Unexpected(transport::RedactError(resp.error()));
  return resp;
}

Result<bool> Writer::CheckExistingBlob(const ContextPtr& ctx, const image::Hash& digest) const {
  http::Request req;
  req.method = "HEAD";
  req.url = UrlOf(fmt::format("/v2/{}/blobs/{}", repo_.RepositoryStr(), digest.String()));
  req.ctx = ctx;
  std::unique_ptr<http::Response> resp = PW_TRY(Send(std::move(req)));
  BodyCloser closer(*resp);
  PW_TRY(transport::CheckError(*resp, {200, 404}));
  return resp->status_code == 200;
}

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
  Status checked;
  {
    BodyCloser closer(*resp);
    checked = transport::CheckError(*resp, {201, 202});
    if (checked && resp->status_code == 202) return Upload{.location = PW_TRY(NextLocation(*resp))};
    if (checked) return Upload{.mounted = true};
  }
  if (!origin.empty() && origin != repo_.RegistryStr()) {
    logs::Warn().Printf("retrying without mount: {}", checked.error().Message());
    return InitiateUpload(ctx, "", "", "");
  }
  return Unexpected(checked.error());
}

Result<std::string> Writer::StreamBlob(const ContextPtr& ctx, const std::shared_ptr<image::Layer>& layer,
                                       std::string_view location) const {
  std::unique_ptr<io::ReadCloser> blob = PW_TRY(layer->Compressed());
  std::shared_ptr<std::atomic<int64_t>> count;
  io::Opener reopen = [layer] { return layer->Compressed(); };
  if (progress_ != nullptr) {
    count = std::make_shared<std::atomic<int64_t>>(0);
    blob = std::make_unique<ProgressReader>(std::move(blob), count, progress_);
    // The request, and so this function, lives on in the errors of its
    // response, which may reach the progress's own sink: holding the
    // progress weakly keeps the two from holding each other.
    reopen = [layer, count, weak = std::weak_ptr<Progress>(progress_)]() -> Result<std::unique_ptr<io::ReadCloser>> {
      std::unique_ptr<io::ReadCloser> again = PW_TRY(layer->Compressed());
      std::shared_ptr<Progress> progress = weak.lock();
      if (progress == nullptr) return again;
      return std::unique_ptr<io::ReadCloser>(std::make_unique<ProgressReader>(std::move(again), count, progress));
    };
  }

  auto patch = [&]() -> Result<std::string> {
    http::Request req;
    req.method = "PATCH";
    auto url = http::ParseUrl(location);
    if (!url) {
      blob->Close().IgnoreError();  // never sent
      return Unexpected(url.error());
    }
    req.url = std::move(*url);
    req.header.Set("Content-Type", "application/octet-stream");
    req.body = std::move(blob);
    req.content_length = -1;
    // A streaming layer's bytes cannot be read twice.
    if (!IsStreamingLayer(*layer)) req.get_body = std::move(reopen);
    req.ctx = ctx;
    std::unique_ptr<http::Response> resp = PW_TRY(Send(std::move(req)));
    BodyCloser closer(*resp);
    PW_TRY(transport::CheckError(*resp, {204, 202, 201}));
    return NextLocation(*resp);
  };
  auto committed = patch();
  if (!committed && count != nullptr) progress_->Complete(-count->load());
  return committed;
}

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
  BodyCloser closer(*resp);
  return transport::CheckError(*resp, {201});
}

Status Writer::UploadOne(const ContextPtr& ctx, const std::shared_ptr<image::Layer>& layer) const {
  const auto attempt = [&]() -> Status {
    const ContextPtr once = transport::Never(ctx);
    std::string mount;
    if (auto digest = layer->Digest()) {
      if (PW_TRY(CheckExistingBlob(once, *digest))) {
        IncrProgress(PW_TRY(layer->Size()));
        logs::Progress().Printf("existing blob: {}", *digest);
        if (report_) report_(*digest, BlobOutcome::kExisting);
        return platform::Ok();
      }
      mount = digest->String();
    }
    std::string from, origin;
    if (const auto* mountable = dynamic_cast<const MountableLayer*>(layer.get())) {
      from = mountable->reference().RepositoryStr();
      origin = mountable->reference().RegistryStr();
    }
    const Upload upload = PW_TRY(InitiateUpload(once, from, mount, origin));
    if (upload.mounted) {
      IncrProgress(PW_TRY(layer->Size()));
      const image::Hash digest = PW_TRY(layer->Digest());
      logs::Progress().Printf("mounted blob: {}", digest.String());
      if (report_) report_(digest, BlobOutcome::kMounted);
      return platform::Ok();
    }
    const std::string commit_at = PW_TRY(StreamBlob(once, layer, upload.location));
    const image::Hash digest = PW_TRY(layer->Digest());  // a streaming layer knows it now
    PW_TRY(CommitBlob(once, commit_at, digest.String()));
    logs::Progress().Printf("pushed blob: {}", digest.String());
    if (report_) report_(digest, BlobOutcome::kPushed);
    return platform::Ok();
  };
  return transport::Retry(attempt, predicate_, backoff_, ctx);
}

Status Writer::CommitManifest(const ContextPtr& ctx, Taggable& t, const name::Reference& ref) const {
  const std::string raw = PW_TRY(t.RawManifest());
  ManifestSummary summary;
  PW_TRY(json::Unmarshal(raw, summary));

  const auto attempt = [&]() -> Status {
    const ContextPtr once = transport::Never(ctx);
    auto [bytes, desc] = PW_TRY(UnpackTaggable(t));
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
      BodyCloser closer(*resp);
      PW_TRY(transport::CheckError(*resp, {200, 201, 202}));
    }

    if (summary.subject) {
      const image::Descriptor add{.media_type = summary.media_type,
                                  .size = desc.size,
                                  .digest = desc.digest,
                                  .artifact_type = summary.config.media_type};
      // A failure here repeats the whole attempt, manifest included.
      PW_TRY(CommitSubjectReferrers(once, ref.Context().Digest(summary.subject->digest.String()), add));
    }
    logs::Progress().Printf("{}: digest: {} size: {}", ref.String(), desc.digest.String(), desc.size);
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
  const auto* refused = platform::As<transport::Error>(err);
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
    if (!digest->is_string()) continue;
    if (auto hash = image::NewHash(digest->get<std::string>())) named.insert(std::move(*hash));
  }
  if (!unknown) return std::nullopt;
  if (named.empty()) return blobs;
  std::vector<std::shared_ptr<image::Layer>> ours;
  for (const auto& blob : blobs) {
    auto digest = blob->Digest();
    if (digest && named.contains(*digest)) ours.push_back(blob);
  }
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
    Status stored = CommitManifest(ctx, t, ref);
    if (!stored) {
      if (auto unknown = UnknownBlobs(stored.error(), blobs)) recheck = std::move(*unknown);
    }
    return stored;
  };
  // Only a refusal for blobs of this push is worth another store; every
  // other failure was retried as far as it deserves inside the attempt.
  const transport::Predicate refused_for_ours = [&](const Error&) { return !recheck.empty(); };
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
    BodyCloser closer(*resp);
    PW_TRY(transport::CheckError(*resp, {200, 404, 400}));
    if (resp->status_code == 200) return platform::Ok();  // the registry keeps the referrers itself
  }

  const name::Tag tag = FallbackTag(subject);
  std::optional<image::IndexManifest> stored = PW_TRY(ReadFallbackIndex(ctx, tag));
  image::IndexManifest index;
  if (!stored) {
    index = image::IndexManifest{.schema_version = 2, .media_type = image::kOCIIndex, .manifests = {{add}}};
  } else if (std::any_of(stored->manifests->begin(), stored->manifests->end(),
                         [&](const image::Descriptor& d) { return d.digest == add.digest; })) {
    logs::Progress().Printf("fallback tag {} already had referrer", tag.String());
    return platform::Ok();
  } else {
    index = std::move(*stored);
    index.manifests->push_back(add);
  }
  std::sort(index.manifests->begin(), index.manifests->end(),
            [](const image::Descriptor& a, const image::Descriptor& b) { return a.digest.String() < b.digest.String(); });
  logs::Progress().Printf("updating fallback tag {} with new referrer", tag.String());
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
  BodyCloser closer(*resp);
  PW_TRY(transport::CheckError(*resp, {200, 404}));
  if (resp->status_code == 404) return std::optional<image::IndexManifest>();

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
    return Unexpected(platform::Errorf("fallback tag manifest is not an OCI image index: {}", index.media_type));
  }
  if (!index.manifests) index.manifests.emplace();
  return std::optional<image::IndexManifest>(std::move(index));
}

}  // namespace quarrystack::remote::internal
