// The parts of a push (Write): the Writer that speaks the upload protocol
// for one destination repository, the progress of a push, and the pure
// steps around them (counting, scopes, taggables).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/http.h"
#include "quarrystack/image/image.h"
#include "quarrystack/image/layer.h"
#include "quarrystack/image/manifest.h"
#include "quarrystack/image/update.h"
#include "quarrystack/name/name.h"
#include "quarrystack/remote/options.h"
#include "quarrystack/remote/transport/backoff.h"

namespace quarrystack::remote::internal {

// Anything whose manifest can be stored under a tag or digest.
class Taggable {
 public:
  virtual ~Taggable() = default;
  virtual platform::Result<std::string> RawManifest() = 0;
};

// A Taggable that knows the media type of its manifest; looked for at run
// time (a Taggable without it is stored as a Docker schema 2 manifest).
class HasMediaType {
 public:
  virtual ~HasMediaType() = default;
  virtual platform::Result<image::MediaType> MediaType() = 0;
};

// An image as a Taggable. *image must outlive it.
class ImageTaggable final : public Taggable, public HasMediaType {
 public:
  explicit ImageTaggable(image::Image& image) : image_(image) {}
  platform::Result<std::string> RawManifest() override { return image_.RawManifest(); }
  platform::Result<image::MediaType> MediaType() override { return image_.MediaType(); }

 private:
  image::Image& image_;
};

// The referrers index stored under a fallback tag: the index as JSON, always
// with the media type of an OCI index.
class FallbackTaggable final : public Taggable, public HasMediaType {
 public:
  explicit FallbackTaggable(image::IndexManifest index) : index_(std::move(index)) {}
  platform::Result<std::string> RawManifest() override;
  platform::Result<image::MediaType> MediaType() override;

 private:
  const image::IndexManifest index_;
};

// The manifest bytes of t and a record of them: the media type of
// HasMediaType (its error returned), else kDockerManifestV2; the bytes'
// SHA-256 digest and length.
platform::Result<std::pair<std::string, image::Descriptor>> UnpackTaggable(Taggable& t);

// Whether l is a streaming layer (stream::Layer), whose blob can be read
// only once and whose digests are known only afterwards; a MountableLayer is
// looked through.
bool IsStreamingLayer(image::Layer& l);

// The byte total of a push: the sizes of the distinct (by digest) layers
// that are distributable (or all, with allow_nondistributable), the
// configuration's byte count and the manifest's. A streaming layer among
// them fails with "cannot use stream.Layer and WithProgress"; every other
// error is the image's or a layer's, unchanged.
platform::Result<int64_t> CountImage(image::Image& img, bool allow_nondistributable);

// The token scopes of a push to repo: "repository:<repo>:push,pull" first,
// then "repository:<source>:pull" once for each other repository of the
// same registry that a MountableLayer among layers was read from.
std::vector<std::string> ScopesForUploadingImage(const name::Repository& repo,
                                                 const std::vector<std::shared_ptr<image::Layer>>& layers);

// The progress of one push: a running count of the bytes done, sent to the
// caller's UpdateSink with the push's total on every change. Until the
// total is set the count runs but nothing is sent, so that no update
// carries a total that leaves out bytes already counted (a push whose total
// waits for a layer still being written).
//
// Safe for concurrent use. Complete and SetTotal hold mu_ while they send,
// so updates arrive one at a time and in the order of their counts; a
// receiver that stops taking updates stalls every upload.
class Progress {
 public:
  // REQUIRES: updates != nullptr.
  explicit Progress(std::shared_ptr<UpdateSink> updates) : updates_(std::move(updates)) {}

  // Sets the total that every update carries, and sends the count so far
  // when it is not 0 (bytes counted while the total was unknown).
  void SetTotal(int64_t total);

  // Adds n (which may be negative, to take back what a failed attempt
  // reported) to the count and sends an update of the total and the new
  // count.
  void Complete(int64_t n);
  // Sends an update carrying only err, when err is set.
  void Err(const platform::Error& err);
  // Ends the updates.
  void Close();

 private:
  // Constant after construction.
  const std::shared_ptr<UpdateSink> updates_;

  std::mutex mu_;
  // Guarded by mu_.
  image::Update last_;
  bool has_total_ = false;
};

// The upload protocol for one push to one repository. Every operation that
// talks to the registry takes the context of its requests first; transport
// failures come back unchanged, and responses with another status than
// those accepted as the transport::RegistryError of CheckError. Every response body
// is closed before the operation returns.
//
// Constant after construction: the upload workers share one Writer, and its
// HTTP client with the token state of its transport.
class Writer {
 public:
  // progress may be null (no updates). chunk_size: 0 sends each blob in
  // one streamed PATCH; above 0, in chunks of that many bytes (raised to
  // the registry's minimum). report empty: none.
  Writer(name::Repository repo, platform::http::Client client, std::shared_ptr<Progress> progress,
         transport::Backoff backoff, transport::Predicate predicate, int64_t chunk_size = 0,
         BlobReport report = {})
      : repo_(std::move(repo)),
        client_(std::move(client)),
        progress_(std::move(progress)),
        backoff_(backoff),
        predicate_(std::move(predicate)),
        chunk_size_(chunk_size),
        report_(std::move(report)) {}

  // HEAD /v2/<repo>/blobs/<digest>: true for 200, false for 404.
  platform::Result<bool> CheckExistingBlob(const platform::ContextPtr& ctx, const image::Hash& digest) const;

  struct Upload {
    // Where to send the bytes; empty when mounted.
    std::string location;
    bool mounted = false;
    // The answer's OCI-Chunk-Min-Length (0: none): every chunk but the
    // last must be at least that long.
    int64_t min_chunk = 0;
  };
  // POST /v2/<repo>/blobs/uploads/, with "from", "mount" and "origin" in the
  // query when both mount and from are given (origin only when not empty).
  // 201: mounted; 202: an upload at the answer's Location (NextLocation).
  // A refused mount from another registry than the destination's is
  // written as the warning "retrying without mount: <error>" and followed
  // by a plain upload; any other refusal is the error.
  platform::Result<Upload> InitiateUpload(const platform::ContextPtr& ctx, std::string_view from,
                                          std::string_view mount, std::string_view origin) const;

  // PUT of location with "digest" set in its query (other query keys kept);
  // 201 expected.
  platform::Status CommitBlob(const platform::ContextPtr& ctx, std::string_view location,
                              std::string_view digest) const;

  // Where an upload stands: GET of its location. 204 with "Range: 0-N"
  // (also "bytes=0-N") gives the newest Location and the offset to go on
  // from, N+1 (0 for "0-0", which registries also answer for an empty
  // session: the lower offset is the safe one, as a registry refuses a
  // misplaced chunk with 416 or the commit with DIGEST_INVALID). nullopt
  // when the registry cannot say: 404 (the session is unknown: expired,
  // cancelled or committed), another refusal, or no usable Range. Transport
  // failures are the error.
  struct Standing {
    std::string location;
    int64_t offset = 0;
  };
  platform::Result<std::optional<Standing>> UploadStatus(const platform::ContextPtr& ctx,
                                                         std::string_view location) const;

  // DELETE of an upload session that is given up; failures are ignored.
  void CancelUpload(const platform::ContextPtr& ctx, std::string_view location) const;

  // Uploads one blob, unless the repository has it already or it can be
  // mounted from the repository a MountableLayer was read from. Each
  // attempt carries the no-retry mark (so the retrying transport leaves its
  // requests alone) and is repeated under the writer's back-off while the
  // predicate accepts its error. A layer whose Digest fails (a streaming
  // layer) gets no existence check and no mount. The report, if any, is
  // told the outcome.
  //
  // An attempt after one that failed once bytes were sent asks the
  // registry where the upload stands (UploadStatus) and goes on from there
  // with PATCH requests carrying Content-Range, reading the blob from that
  // offset (image::CompressedFrom); such a resume is one attempt of the
  // same budget. Only when the registry cannot say, or the blob cannot be
  // read again (a streaming layer), does the attempt start over: HEAD, then
  // POST, PATCH and PUT (the old session is cancelled). A commit answered
  // 404 BLOB_UPLOAD_UNKNOWN, and a session the registry no longer knows,
  // end in a HEAD: a commit whose answer was lost may have been applied.
  // A resumed upload whose commit is refused with DIGEST_INVALID (bytes
  // kept at a wrong place) is started over once within the attempt.
  //
  // Sending: one streamed PATCH (the fewest round trips), unless a chunk
  // size is set or the registry refuses the body with 413: then chunks of
  // that size, halved after every further 413 but never below the
  // session's minimum (a 413 at the minimum is the error). A 416 is
  // answered by asking where the upload stands and going on from there
  // (three in a row without progress are the error). A layer whose size is
  // unknown (a streaming layer) is always sent in one streamed PATCH.
  //
  // Progress counts each byte of the blob once: what a failed attempt sent
  // beyond the registry's offset is taken back.
  platform::Status UploadOne(const platform::ContextPtr& ctx, const std::shared_ptr<image::Layer>& layer) const;

  // PUT /v2/<repo>/manifests/<ref's identifier> of t's manifest, with its
  // media type as Content-Type; 200, 201 and 202 accepted. A manifest with a
  // "subject" is then recorded in the referrers of that subject
  // (CommitSubjectReferrers). The whole is one attempt, repeated as
  // UploadOne's are. A manifest that is no JSON, or whose "mediaType",
  // "subject" or "config" has the wrong type, fails before any request.
  platform::Status CommitManifest(const platform::ContextPtr& ctx, Taggable& t, const name::Reference& ref) const;

  // Stores the manifest of an image (CommitManifest) whose blobs this push
  // has just found, mounted or uploaded: `blobs`, the layers and the
  // configuration as UploadOne was given them. A registry may refuse such a
  // manifest for a blob it does not see for a moment although it holds it
  // (docker-registry does while another push commits the same blob into the
  // same repository; storage that is only eventually consistent does too).
  // When the manifest is refused with MANIFEST_BLOB_UNKNOWN (or BLOB_UNKNOWN)
  // for blobs among `blobs` (all of them, when the refusal names none),
  // those blobs are checked again (HEAD), each that is really missing is
  // uploaded again (UploadOne; a streaming layer cannot be, and is left
  // missing), and the manifest is sent again, under the writer's back-off:
  // at most its steps of manifest stores in all. A refusal that names only
  // other blobs, and the last refusal, are the error as CommitManifest gives
  // it; a failed check or upload is its own error. The progress counts a
  // blob sent again once.
  platform::Status CommitImageManifest(const platform::ContextPtr& ctx, Taggable& t, const name::Reference& ref,
                                       const std::vector<std::shared_ptr<image::Layer>>& blobs) const;

  // Adds `add` to the referrers of subject. A registry that answers the
  // referrers request (GET /v2/<repo>/referrers/<digest>) with 200 keeps
  // them itself; after 404 or 400 the index under the fallback tag
  // (FallbackTag) is read (404: none yet), `add` appended unless the index
  // lists its digest already, the entries sorted by digest text, and the
  // index stored under the tag with CommitManifest. Errors of a stored
  // index: "fallback tag manifest is not a schema version 2: %d", "fallback
  // tag manifest is not an OCI image index: %s".
  platform::Status CommitSubjectReferrers(const platform::ContextPtr& ctx, const name::Digest& subject,
                                          const image::Descriptor& add) const;

  // The Location of resp, resolved against the URL of the request that got
  // it (a bare path takes its scheme and host; a query stays). Fails with
  // "missing Location header" when there is none.
  static platform::Result<std::string> NextLocation(const platform::http::Response& resp);

  // Adds n to the progress, when there is one.
  void IncrProgress(int64_t n) const;

 private:
  // The index stored under the fallback tag, checked (its manifests list
  // present); nullopt when the registry answers 404.
  platform::Result<std::optional<image::IndexManifest>> ReadFallbackIndex(const platform::ContextPtr& ctx, const name::Tag& tag) const;
  // <scheme>://<registry><path>.
  platform::http::Url UrlOf(std::string path) const;
  struct Session;
  // Sends the layer's blob from the session's offset to its end (see
  // UploadOne), following the newest Location.
  platform::Status SendBlob(const platform::ContextPtr& ctx, const std::shared_ptr<image::Layer>& layer,
                            Session& session) const;
  // One PATCH of `length` bytes of rc (all of it when length < 0, sent
  // streamed and, at offset 0, without Content-Range); gives the answer.
  platform::Result<std::unique_ptr<platform::http::Response>> Patch(const platform::ContextPtr& ctx,
                                                                    const std::shared_ptr<image::Layer>& layer,
                                                                    Session& session, platform::io::Reader& rc,
                                                                    int64_t length) const;
  // Sets the session's offset and location from UploadStatus; false when
  // the registry cannot say.
  platform::Result<bool> Resync(const platform::ContextPtr& ctx, Session& session) const;
  // Sends req; a transport failure comes back with its URL's query redacted,
  // as upload locations may carry signed credentials.
  platform::Result<std::unique_ptr<platform::http::Response>> Send(platform::http::Request req) const;

  // Constant after construction.
  const name::Repository repo_;
  const platform::http::Client client_;
  const std::shared_ptr<Progress> progress_;
  const transport::Backoff backoff_;
  const transport::Predicate predicate_;
  const int64_t chunk_size_;
  const BlobReport report_;
};

}  // namespace quarrystack::remote::internal
