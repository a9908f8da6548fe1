/*
 * Runs an in-process registry whose answers come from three sources, tried in order for each
 * request: a test's hook, then a route stored under the exact path (GET and HEAD only), then the
 * registry's own protocol logic in Answer and Upload. Run sends every method of the httplib server
 * to Serve, which records the request before anything else, so Requests also lists requests the
 * hook answered. Routes, upload sessions, recorded requests, the hook and the upload rules all sit
 * behind one mutex. Pushed blobs and manifests become routes as well, which is why Stored and
 * plain GETs see them.
 */
#include "testsupport/fakeregistry/fakeregistry.h"

#include "platform/json/bind.h"
#include "quarrystack/image/config_file.h"
#include "quarrystack/image/manifest.h"
#include "quarrystack/image/media_type.h"
#include "testsupport/images/images.h"

namespace testsupport::fakeregistry {

namespace {
// Serve sets this marker header when a Response names no Content-Type. The post-routing handler
// then removes it, together with the default type the server filled in.
constexpr char kNoContentType[] = "X-Fakeregistry-No-Content-Type";
}  // namespace

std::string DigestOf(const std::string& data) { return images::Sha256Of(data).String(); }

std::unique_ptr<FakeRegistry> FakeRegistry::Start() {
  return Run([](const httptest::Server::Setup& setup) { return httptest::Server::Start(setup); });
}

std::unique_ptr<FakeRegistry> FakeRegistry::StartTls(const std::string& cert_file, const std::string& key_file) {
  // The lambda captures the file names by reference. That holds because Run calls start before it
  // returns.
  return Run(
      [&](const httptest::Server::Setup& setup) { return httptest::Server::StartTls(cert_file, key_file, setup); });
}

std::unique_ptr<FakeRegistry> FakeRegistry::Run(
    const std::function<std::unique_ptr<httptest::Server>(const httptest::Server::Setup&)>& start) {
  std::unique_ptr<FakeRegistry> reg(new FakeRegistry());
  // The server calls back through raw instead of reg, because reg is moved out to the caller. raw
  // stays valid because the registry owns the server and destroys it.
  FakeRegistry* raw = reg.get();
  reg->server_ = start([raw](httplib::Server& s) {
    // One request per connection: idle keep-alive connections would hold
    // the server's stop for a second.
    s.set_keep_alive_max_count(1);
    // The server gives a body without Content-Type "text/plain"; this runs
    // after that and takes it away again where the test wanted none.
    s.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.has_header(kNoContentType)) {
        res.headers.erase(kNoContentType);
        res.headers.erase("Content-Type");
      }
    });
    // HEAD requests reach the GET handler; the server leaves the body out.
    auto serve = [raw](const httplib::Request& req, httplib::Response& res) { raw->Serve(req, res); };
    // The ".*" pattern sends every path of each method to Serve, and Serve and Answer then
    // dispatch on the path.
    s.Get(".*", serve);
    s.Post(".*", serve);
    s.Put(".*", serve);
    s.Patch(".*", serve);
    s.Delete(".*", serve);
  });
  return reg;
}

// Destroys the server first, while mu_, routes_ and sessions_ still exist. The server's request
// threads reach those members through Serve.
FakeRegistry::~FakeRegistry() { server_.reset(); }

void FakeRegistry::Set(const std::string& path, Response resp) {
  // The captured copy is returned by value on every call, so every GET of the path gets the same
  // response.
  Handle(path, [resp = std::move(resp)] { return resp; });
}

void FakeRegistry::Handle(const std::string& path, std::function<Response()> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces any earlier route for the exact path. Query strings are not part of the key, because
  // Serve looks routes up by req.path.
  routes_[path] = std::move(handler);
}

void FakeRegistry::PutManifest(const std::string& repo, const std::string& id, const std::string& body,
                               const std::string& content_type) {
  Response resp{.body = body};
  // With an empty content_type no header is stored, so Serve marks the answer and the client sees
  // no Content-Type at all.
  if (!content_type.empty()) resp.headers.emplace_back("Content-Type", content_type);
  Set("/v2/" + repo + "/manifests/" + id, std::move(resp));
}

std::string FakeRegistry::PutBlob(const std::string& repo, const std::string& body) {
  // The route key ends in the digest of body, as in "/v2/team/app/blobs/sha256:<hex>". PutImage
  // uses the returned text to build its descriptors.
  std::string digest = DigestOf(body);
  Set("/v2/" + repo + "/blobs/" + digest,
      Response{.body = body, .headers = {{"Content-Type", "application/octet-stream"}}});
  return digest;
}

std::vector<Recorded> FakeRegistry::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<Recorded> FakeRegistry::RequestsFor(const std::string& path) const {
  std::vector<Recorded> out;
  // Filters a copy taken under the lock. The filtering runs without the lock, and matching entries
  // can be moved into out.
  for (Recorded& r : Requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

void FakeRegistry::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

std::optional<Response> FakeRegistry::Stored(const std::string& path) const {
  std::function<Response()> handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = routes_.find(path);
    if (it == routes_.end()) return std::nullopt;
    // Copies the handler under the lock and calls it after the lock is released. A handler that
    // calls back into the registry therefore never takes the non-recursive mu_ twice.
    handler = it->second;
  }
  return handler();
}

void FakeRegistry::Intercept(std::function<std::optional<Response>(const Recorded&)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

namespace {

Response RegistryError(int status, const std::string& code, const std::string& message) {
  // Builds the registry error envelope. For example, RegistryError(404, "BLOB_UNKNOWN", m) gives a
  // 404 whose JSON body is {"errors":[{"code":"BLOB_UNKNOWN","message":m}]}.
  return Response{.status = status,
                  .body = R"({"errors":[{"code":")" + code + R"(","message":")" + message + R"("}]})",
                  .headers = {{"Content-Type", "application/json"}}};
}

// The value of key in a raw query, undecoded ("" when absent).
std::string QueryValue(const std::string& query, const std::string& key) {
  // Walks the "&"-separated pairs and returns the first whose name is exactly key. For
  // "_state=s1.0&digest=sha256%3Aab" and key "digest" it gives "sha256%3Aab". Because the prefix
  // test includes "=", key "dig" does not match "digest=...". The loop ends once at moves past the
  // last pair.
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(at, end - at);
    if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
    at = end + 1;
  }
  return "";
}

// %XX escapes decoded ("+" is a blank).
std::string Unescape(const std::string& s) { return httplib::detail::decode_url(s, true); }

}  // namespace

void FakeRegistry::SetUploadRules(UploadRules rules) {
  std::lock_guard<std::mutex> lock(mu_);
  upload_rules_ = rules;
  // Setting new rules also re-arms keep_and_fail_at, so its single broken PATCH can happen again.
  kept_and_failed_ = false;
}

std::map<std::string, std::string> FakeRegistry::OpenUploads() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [id, session] : sessions_) out[id] = session.content;
  return out;
}

namespace {

// "_state" of a session holding n bytes.
std::string StateOf(const std::string& id, size_t n) { return "s" + id + "." + std::to_string(n); }

// n=0 gives "0-0" and n=10 gives "0-9". An empty upload and a one-byte upload both report "0-0".
std::string RangeOf(size_t n) { return n == 0 ? "0-0" : "0-" + std::to_string(n - 1); }

}  // namespace

// Callers must hold mu_, because Upload reads and changes sessions_ and routes_ without locking.
Response FakeRegistry::Upload(const Recorded& req, const std::string& repo, const std::string& id) {
  auto it = sessions_.find(id);
  // A session opened under another repository answers as unknown, so one repository cannot reach
  // another's upload.
  if (it == sessions_.end() || it->second.repo != repo) {
    return RegistryError(404, "BLOB_UPLOAD_UNKNOWN", "blob upload unknown to registry");
  }
  std::string& content = it->second.content;
  // The Location is built on demand, so it reflects content.size() after any append. StateOf("7",
  // 10) gives "s7.10", so every accepted chunk changes the _state a client must send next.
  const auto location = [&] { return "/v2/" + repo + "/blobs/uploads/" + id + "?_state=" + StateOf(id, content.size()); };
  if (req.method == "GET") {
    Response status{.status = 204, .headers = {{"Location", location()}, {"Docker-Upload-UUID", id}}};
    if (upload_rules_.status_range) status.headers.emplace_back("Range", RangeOf(content.size()));
    return status;
  }
  if (req.method == "DELETE") {
    sessions_.erase(it);
    return Response{.status = 204};
  }
  // A stale _state, such as a retried PATCH after the content has grown, is refused with 400 and
  // nothing is appended.
  if (QueryValue(req.query, "_state") != StateOf(id, content.size())) {
    return RegistryError(400, "BLOB_UPLOAD_INVALID", "blob upload invalid");
  }
  // Only PATCH bodies face max_body; a PUT that carries the final bytes is not limited.
  if (req.method == "PATCH" && upload_rules_.max_body > 0 &&
      static_cast<int64_t>(req.body.size()) > upload_rules_.max_body) {
    return RegistryError(413, "SIZE_INVALID", "request entity too large");
  }
  // Fires once per SetUploadRules, and only for a PATCH longer than both keep_and_fail_at and 1000
  // bytes. With keep_and_fail_at set to 10, a 1500-byte PATCH keeps 10 bytes and answers 503,
  // while an 800-byte PATCH passes normally.
  if (req.method == "PATCH" && upload_rules_.keep_and_fail_at >= 0 && !kept_and_failed_ &&
      static_cast<int64_t>(req.body.size()) > std::max<int64_t>(upload_rules_.keep_and_fail_at, 1000)) {
    kept_and_failed_ = true;
    content += req.body.substr(0, static_cast<size_t>(upload_rules_.keep_and_fail_at));
    return RegistryError(503, "UNAVAILABLE", "broken part-way");
  }
  // Content-Range must read "<size held>-<size held + body length - 1>". With 5 bytes held and a
  // 3-byte body, only "5-7" fits; anything else answers 416 with the current Range and keeps
  // nothing.
  if (!req.content_range.empty()) {
    const size_t dash = req.content_range.find('-');
    const bool fits = dash != std::string::npos && req.content_range.substr(0, dash) == std::to_string(content.size()) &&
                      req.content_range.substr(dash + 1) == std::to_string(content.size() + req.body.size() - 1);
    if (!fits) {
      return Response{.status = 416,
                      .headers = {{"Location", location()}, {"Range", RangeOf(content.size())}}};
    }
  }
  // PUT appends its body too, so a client may send the whole blob in the final PUT.
  content += req.body;
  if (req.method == "PATCH") {
    return Response{.status = 202,
                    .headers = {{"Location", location()}, {"Range", RangeOf(content.size())}, {"Docker-Upload-UUID", id}}};
  }
  // The digest is percent-decoded from the query ("sha256%3A..." becomes "sha256:...") and
  // compared with the sha256 of all content held. A mismatch leaves the session open.
  const std::string digest = Unescape(QueryValue(req.query, "digest"));
  if (digest != DigestOf(content)) {
    return RegistryError(400, "DIGEST_INVALID", "provided digest did not match uploaded content");
  }
  // content refers into the session, so it is moved out before the erase. After that the blob has
  // its own route and no longer appears in OpenUploads.
  std::string blob = std::move(content);
  sessions_.erase(it);
  routes_["/v2/" + repo + "/blobs/" + digest] = [blob] {
    return Response{.body = blob, .headers = {{"Content-Type", "application/octet-stream"}}};
  };
  return Response{.status = 201,
                  .headers = {{"Location", "/v2/" + repo + "/blobs/" + digest}, {"Docker-Content-Digest", digest}}};
}

Response FakeRegistry::Answer(const Recorded& req) {
  const std::string& path = req.path;
  // For "/v2/team/app/blobs/uploads/7", substr(4, uploads - 4) drops the "/v2/" prefix to give
  // repository "team/app". The text after "/blobs/uploads/" gives session "7".
  const size_t uploads = path.find("/blobs/uploads/");
  // GET and DELETE of a session go to Upload under the lock. The bare ".../blobs/uploads/" path is
  // excluded because it names no session.
  if ((req.method == "GET" || req.method == "DELETE") && uploads != std::string::npos &&
      !path.ends_with("/blobs/uploads/")) {
    std::lock_guard<std::mutex> lock(mu_);
    return Upload(req, path.substr(4, uploads - 4), path.substr(uploads + std::string("/blobs/uploads/").size()));
  }
  // Any other GET or HEAD that gets here had no route, so it is a miss. "/v2/" alone answers the
  // base check with "{}", and other paths get a 404 chosen by whether they name a manifest.
  if (req.method == "GET" || req.method == "HEAD") {
    if (path == "/v2/") return Response{.body = "{}", .headers = {{"Content-Type", "application/json"}}};
    const bool manifest = path.find("/manifests/") != std::string::npos;
    return manifest ? RegistryError(404, "MANIFEST_UNKNOWN", "manifest unknown")
                    : RegistryError(404, "BLOB_UNKNOWN", "blob unknown to registry");
  }
  const size_t manifests = path.find("/manifests/");
  // Held for the rest of Answer, which also covers the PATCH and PUT calls into Upload.
  std::lock_guard<std::mutex> lock(mu_);
  if (req.method == "POST" && uploads != std::string::npos && path.ends_with("/blobs/uploads/")) {
    const std::string repo = path.substr(4, uploads - 4);
    const std::string mount = Unescape(QueryValue(req.query, "mount"));
    const std::string from = Unescape(QueryValue(req.query, "from"));
    // A mount needs both parameters and an existing blob route under from; that route's handler is
    // then copied to the new repository. Otherwise the request falls through and opens an ordinary
    // upload.
    if (!mount.empty() && !from.empty()) {
      if (auto it = routes_.find("/v2/" + from + "/blobs/" + mount); it != routes_.end()) {
        routes_["/v2/" + repo + "/blobs/" + mount] = it->second;
        return Response{.status = 201,
                        .headers = {{"Location", "/v2/" + repo + "/blobs/" + mount}, {"Docker-Content-Digest", mount}}};
      }
    }
    // Session ids count up from "1" over the registry's life and are never reused.
    const std::string id = std::to_string(++next_session_);
    sessions_[id] = Session{.repo = repo};
    Response opened{.status = 202,
                    .headers = {{"Location", "/v2/" + repo + "/blobs/uploads/" + id + "?_state=" + StateOf(id, 0)},
                                {"Docker-Upload-UUID", id}}};
    if (upload_rules_.chunk_min_length > 0) {
      opened.headers.emplace_back("OCI-Chunk-Min-Length", std::to_string(upload_rules_.chunk_min_length));
    }
    return opened;
  }
  // Any PATCH or PUT path holding "/blobs/uploads/" goes to Upload. On the bare path the id is
  // empty, which no session has, so Upload answers 404 BLOB_UPLOAD_UNKNOWN.
  if ((req.method == "PATCH" || req.method == "PUT") && uploads != std::string::npos) {
    return Upload(req, path.substr(4, uploads - 4), path.substr(uploads + std::string("/blobs/uploads/").size()));
  }
  if (req.method == "PUT" && manifests != std::string::npos) {
    const std::string repo = path.substr(4, manifests - 4);
    const std::string id = path.substr(manifests + std::string("/manifests/").size());
    const std::string digest = DigestOf(req.body);
    Response stored{.body = req.body};
    if (!req.content_type.empty()) stored.headers.emplace_back("Content-Type", req.content_type);
    // Stores the manifest under the tag and under its digest. When id already is that digest, both
    // writes hit the same key.
    routes_["/v2/" + repo + "/manifests/" + id] = [stored] { return stored; };
    routes_["/v2/" + repo + "/manifests/" + digest] = [stored] { return stored; };
    return Response{.status = 201,
                    .headers = {{"Location", "/v2/" + repo + "/manifests/" + digest}, {"Docker-Content-Digest", digest}}};
  }
  // Everything else, such as DELETE of a manifest or a POST outside uploads, answers 405.
  return RegistryError(405, "UNSUPPORTED", "the operation is unsupported");
}

void FakeRegistry::Serve(const httplib::Request& req, httplib::Response& res) {
  // The raw query is cut from the request target, because req.path does not carry it.
  const size_t question = req.target.find('?');
  Recorded rec{.method = req.method,
               .path = req.path,
               .accept = req.get_header_value("Accept"),
               .user_agent = req.get_header_value("User-Agent"),
               .authorization = req.get_header_value("Authorization"),
               .query = question == std::string::npos ? "" : req.target.substr(question + 1),
               .content_type = req.get_header_value("Content-Type"),
               .content_range = req.get_header_value("Content-Range"),
               .body = req.body};
  std::function<Response()> handler;
  std::function<std::optional<Response>(const Recorded&)> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the hook runs, so requests the hook answers are still listed.
    requests_.push_back(rec);
    hook = hook_;
    // Test routes answer only GET and HEAD outside upload paths, so a route set on an upload URL
    // cannot shadow session handling.
    if ((req.method == "GET" || req.method == "HEAD") && req.path.find("/blobs/uploads/") == std::string::npos) {
      if (auto it = routes_.find(req.path); it != routes_.end()) handler = it->second;
    }
  }
  std::optional<Response> hooked;
  if (hook) hooked = hook(rec);
  // Precedence is the hook's answer, then the route, then Answer. The hook and the handler both
  // run outside the lock.
  Response out = hooked ? std::move(*hooked) : handler ? handler() : Answer(rec);
  res.status = out.status;
  bool has_content_type = false;
  for (const auto& header : out.headers) has_content_type = has_content_type || header.first == "Content-Type";
  // With no Content-Type in the answer, this marker tells the post-routing handler to strip the
  // type the server would add.
  if (!has_content_type) res.set_header(kNoContentType, "1");
  std::string content_type;
  for (const auto& [name, value] : out.headers) {
    if (out.chunked && name == "Content-Type") {
      content_type = value;  // the content provider sets it
      continue;
    }
    res.set_header(name.c_str(), value);
  }
  if (!out.chunked) {
    res.body = std::move(out.body);
    return;
  }
  // The body is held in a shared_ptr because the provider is called after Serve returns, while the
  // response streams out.
  auto body = std::make_shared<std::string>(std::move(out.body));
  res.set_chunked_content_provider(content_type, [body](size_t offset, httplib::DataSink& sink) {
    // httplib passes the offset already written. A 150 KiB body therefore goes out as 64, 64 and
    // 22 KiB, and the next call sees offset equal to the size and calls done().
    constexpr size_t kChunk = 64 << 10;
    if (offset < body->size()) {
      sink.write(body->data() + offset, std::min(kChunk, body->size() - offset));
    } else {
      sink.done();
    }
    return true;
  });
}

ServedImage PutImage(FakeRegistry& reg, const std::string& repo, const std::string& tag, const ImageParts& parts) {
  namespace image = quarrystack::image;
  ServedImage s;
  // The layer bytes are text built from repo and tag, so different images get different layer
  // digests.
  s.layer = "layer blob of " + repo + ":" + tag;
  s.diff_id = DigestOf("uncompressed " + s.layer);
  // raw_config replaces the built configuration byte for byte, so its diff_ids need not mention
  // the layer.
  if (parts.raw_config) {
    s.config = *parts.raw_config;
  } else {
    image::ConfigFile cf;
    cf.architecture = parts.architecture;
    cf.os = parts.os;
    cf.root_fs.type = "layers";
    cf.root_fs.diff_ids = std::vector<image::Hash>{*image::NewHash(s.diff_id)};
    s.config = *platform::json::Marshal(cf);
  }
  // The configuration is stored first because the manifest carries its digest and size.
  s.config_digest = reg.PutBlob(repo, s.config);
  // With layer_urls set, the layer digest is still computed but no blob is stored, so a GET of it
  // answers 404 BLOB_UNKNOWN.
  s.layer_digest = parts.layer_urls.empty() ? reg.PutBlob(repo, s.layer) : DigestOf(s.layer);

  // Any media type other than the OCI manifest gets the Docker config and layer types.
  const bool oci = parts.media_type == image::kOCIManifest;
  image::Manifest m;
  m.schema_version = 2;
  m.media_type = parts.media_type;
  m.config = {.media_type = oci ? image::kOCIConfig : image::kDockerConfig,
              .size = static_cast<int64_t>(s.config.size()),
              .digest = *image::NewHash(s.config_digest)};
  m.layers = std::vector<image::Descriptor>{{.media_type = oci ? image::kOCIGzipLayer : image::kDockerGzipLayer,
                                             .size = static_cast<int64_t>(s.layer.size()),
                                             .digest = *image::NewHash(s.layer_digest),
                                             .urls = parts.layer_urls}};
  s.manifest = *platform::json::Marshal(m);
  s.manifest_digest = DigestOf(s.manifest);
  // Stores the manifest under the tag and under its own digest, with media_type as Content-Type.
  // Both routes serve the same bytes, so manifest_digest matches what a client computes.
  reg.PutManifest(repo, tag, s.manifest, parts.media_type);
  reg.PutManifest(repo, s.manifest_digest, s.manifest, parts.media_type);
  return s;
}

}  // namespace testsupport::fakeregistry
