// An in-process registry for exact protocol cases (plain http on 127.0.0.1
// and a free port): it answers GET /v2/ with 200 (no authentication), serves
// what a test puts under a path, and records every request.
//
//   auto reg = FakeRegistry::Start();
//   std::string digest = reg->PutBlob("team/app", config_bytes);
//   reg->PutManifest("team/app", "v1", manifest_bytes, image::kOCIManifest);
//   // GET http://<reg->host()>/v2/team/app/manifests/v1 now answers
//   EXPECT_EQ(reg->Requests()[1].accept, "...");
//
// A path nobody put answers 404 with a registry error body
// (MANIFEST_UNKNOWN or BLOB_UNKNOWN). HEAD answers as GET without the body.
//
// It also takes pushes, as a registry without a referrers service does:
// - POST /v2/<repo>/blobs/uploads/ with "mount" and "from" mounts a blob it
//   holds under /v2/<from>/blobs/<mount> (201); otherwise, and without
//   them, it opens an upload: 202 with the relative Location
//   "/v2/<repo>/blobs/uploads/<n>?_state=s<n>".
// - PATCH of an upload appends the body; 202 with the next Location (its
//   "_state" changes with every chunk) and "Range: 0-<last byte>". A
//   Content-Range must start where the content ends and match the body's
//   length (else 416, nothing kept).
// - GET of an upload answers where it stands: 204 with its Location and
//   "Range: 0-<last byte>" ("0-0" when empty).
// - PUT of an upload with its "_state" and "digest" appends the body and,
//   when the content has that digest, stores the blob (201); a wrong digest
//   gives 400 DIGEST_INVALID, a missing or wrong "_state" or an unknown
//   upload 400 BLOB_UPLOAD_INVALID / 404 BLOB_UPLOAD_UNKNOWN.
// - DELETE of an upload forgets it (204).
// SetUploadRules adds a minimum chunk length, a body limit (413), a
// status GET without Range and a PATCH broken part-way. Unlike
// docker-registry, the status GET of an upload answers whatever its
// "_state" (the session is kept here, not in the Location).
// - PUT /v2/<repo>/manifests/<id> stores the body with its Content-Type
//   under id and under its digest (201).
// - GET /v2/<repo>/referrers/<digest> answers 404 unless a test Sets it.
// Intercept lets a test answer any request itself (a refused mount, a 503,
// a Location of its own).
//
// Safe for concurrent use; the destructor stops the server.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/httptest/server.h"

namespace testsupport::fakeregistry {

struct Response {
  int status = 200;
  std::string body;
  // Sent as they are; no Content-Type is added when none is given.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sends the body in chunks, without Content-Length.
  bool chunked = false;
};

// How the registry takes uploads, beyond the defaults above.
struct UploadRules {
  // Sent as OCI-Chunk-Min-Length in the answer that opens an upload (0: none).
  int64_t chunk_min_length = 0;
  // PATCH bodies longer than this are answered 413 and dropped (0: no limit).
  int64_t max_body = 0;
  // Whether the status GET of an upload carries Range.
  bool status_range = true;
  // When not negative: the first PATCH longer than this and than 1000 bytes
  // keeps this many bytes of its body and is answered 503 (a request
  // broken part-way).
  int64_t keep_and_fail_at = -1;
};

// One request, as it arrived.
struct Recorded {
  std::string method;
  std::string path;  // without the query
  std::string accept;
  std::string user_agent;
  std::string authorization;
  std::string query;  // as sent, without "?"
  std::string content_type;
  std::string content_range;
  std::string body;
};

class FakeRegistry {
 public:
  static std::unique_ptr<FakeRegistry> Start();
  // The same over HTTPS with the given PEM files (see httptest::TestCa).
  static std::unique_ptr<FakeRegistry> StartTls(const std::string& cert_file, const std::string& key_file);
  ~FakeRegistry();

  // "127.0.0.1:PORT", a registry name whose scheme is http.
  std::string host() const { return server_->HostPort(); }
  // "http://127.0.0.1:PORT" (or https) followed by path.
  std::string Url(const std::string& path = "") const { return server_->Url(path); }

  // Answers GET and HEAD of path with resp (replacing what was there).
  void Set(const std::string& path, Response resp);
  // Answers GET and HEAD of path with what handler gives, on every request.
  void Handle(const std::string& path, std::function<Response()> handler);
  // Serves body as /v2/<repo>/manifests/<id> with the Content-Type given
  // (none when empty).
  void PutManifest(const std::string& repo, const std::string& id, const std::string& body,
                   const std::string& content_type);
  // Serves body as /v2/<repo>/blobs/<its sha256 digest>; gives the digest text.
  std::string PutBlob(const std::string& repo, const std::string& body);
  // What GET of path answers now (a test's route, a pushed blob or
  // manifest), or nullopt when nothing is there.
  std::optional<Response> Stored(const std::string& path) const;

  // Asks hook first about every request (after recording it): an answer it
  // gives is sent as it is, nullopt lets the registry answer. Replaces an
  // earlier hook; an empty function removes it. The hook runs on the
  // server's threads, without the registry's lock.
  void Intercept(std::function<std::optional<Response>(const Recorded&)> hook);

  void SetUploadRules(UploadRules rules);
  // The content of the upload sessions not yet committed or cancelled, by
  // their id.
  std::map<std::string, std::string> OpenUploads() const;

  std::vector<Recorded> Requests() const;
  // The requests whose path is path.
  std::vector<Recorded> RequestsFor(const std::string& path) const;
  void ClearRequests();

 private:
  FakeRegistry() = default;
  static std::unique_ptr<FakeRegistry> Run(const std::function<std::unique_ptr<httptest::Server>(
                                               const httptest::Server::Setup&)>& start);
  void Serve(const httplib::Request& req, httplib::Response& res);
  // The registry's own answer to a request (no hook, no test route).
  Response Answer(const Recorded& req);
  Response Upload(const Recorded& req, const std::string& repo, const std::string& id);

  // One upload under way.
  struct Session {
    std::string repo;
    std::string content;
  };

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, std::function<Response()>> routes_;
  std::vector<Recorded> requests_;
  std::function<std::optional<Response>(const Recorded&)> hook_;
  std::map<std::string, Session> sessions_;
  UploadRules upload_rules_;
  bool kept_and_failed_ = false;
  int next_session_ = 0;

  std::unique_ptr<httptest::Server> server_;
};

// The sha256 digest text of data ("sha256:<hex>").
std::string DigestOf(const std::string& data);

// What PutImage serves.
struct ImageParts {
  std::string media_type = "application/vnd.oci.image.manifest.v1+json";
  std::string os = "linux";
  std::string architecture = "amd64";
  // The configuration's bytes as they are, instead of one made from os,
  // architecture and the layer's DiffID.
  std::optional<std::string> raw_config;
  // The layer record's "urls".
  std::vector<std::string> layer_urls;
};

// An image PutImage served, with the digests of its documents.
struct ServedImage {
  std::string config;
  std::string layer;
  std::string manifest;
  std::string config_digest;
  std::string layer_digest;
  std::string manifest_digest;
  // The DiffID the configuration states for the layer. It is made up (the
  // SHA-256 of another text than the blob), so that a client that reports
  // it has read it from the configuration, not computed it from the blob.
  std::string diff_id;
};

// Serves an image of one layer as /v2/<repo>/manifests/<tag> and under its
// digest, with its configuration and layer blobs (the layer's blob is
// stored unless parts.layer_urls is set: then only the URLs may serve it).
ServedImage PutImage(FakeRegistry& reg, const std::string& repo, const std::string& tag, const ImageParts& parts = {});

}  // namespace testsupport::fakeregistry
