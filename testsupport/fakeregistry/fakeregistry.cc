#include "testsupport/fakeregistry/fakeregistry.h"

#include "platform/json/bind.h"
#include "quarrystack/image/config_file.h"
#include "quarrystack/image/manifest.h"
#include "quarrystack/image/media_type.h"
#include "testsupport/images/images.h"

namespace testsupport::fakeregistry {

namespace {
constexpr char kNoContentType[] = "X-Fakeregistry-No-Content-Type";
}  // namespace

std::string DigestOf(const std::string& data) { return images::Sha256Of(data).String(); }

std::unique_ptr<FakeRegistry> FakeRegistry::Start() {
  return Run([](const httptest::Server::Setup& setup) { return httptest::Server::Start(setup); });
}

std::unique_ptr<FakeRegistry> FakeRegistry::StartTls(const std::string& cert_file, const std::string& key_file) {
  return Run(
      [&](const httptest::Server::Setup& setup) { return httptest::Server::StartTls(cert_file, key_file, setup); });
}

std::unique_ptr<FakeRegistry> FakeRegistry::Run(
    const std::function<std::unique_ptr<httptest::Server>(const httptest::Server::Setup&)>& start) {
  std::unique_ptr<FakeRegistry> reg(new FakeRegistry());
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
    s.Get(".*", [raw](const httplib::Request& req, httplib::Response& res) { raw->Serve(req, res); });
  });
  return reg;
}

FakeRegistry::~FakeRegistry() { server_.reset(); }

void FakeRegistry::Set(const std::string& path, Response resp) {
  Handle(path, [resp = std::move(resp)] { return resp; });
}

void FakeRegistry::Handle(const std::string& path, std::function<Response()> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[path] = std::move(handler);
}

void FakeRegistry::PutManifest(const std::string& repo, const std::string& id, const std::string& body,
                               const std::string& content_type) {
  Response resp{.body = body};
  if (!content_type.empty()) resp.headers.emplace_back("Content-Type", content_type);
  Set("/v2/" + repo + "/manifests/" + id, std::move(resp));
}

std::string FakeRegistry::PutBlob(const std::string& repo, const std::string& body) {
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
  for (Recorded& r : Requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

void FakeRegistry::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

void FakeRegistry::Serve(const httplib::Request& req, httplib::Response& res) {
  std::function<Response()> handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(Recorded{.method = req.method,
                                 .path = req.path,
                                 .accept = req.get_header_value("Accept"),
                                 .user_agent = req.get_header_value("User-Agent"),
                                 .authorization = req.get_header_value("Authorization")});
    if (auto it = routes_.find(req.path); it != routes_.end()) handler = it->second;
  }
  Response out;
  if (handler) {
    out = handler();
  } else if (req.path == "/v2/") {
    out = Response{.body = "{}", .headers = {{"Content-Type", "application/json"}}};
  } else {
    const bool manifest = req.path.find("/manifests/") != std::string::npos;
    const std::string code = manifest ? "MANIFEST_UNKNOWN" : "BLOB_UNKNOWN";
    const std::string message = manifest ? "manifest unknown" : "blob unknown to registry";
    out = Response{.status = 404,
                   .body = R"({"errors":[{"code":")" + code + R"(","message":")" + message + R"("}]})",
                   .headers = {{"Content-Type", "application/json"}}};
  }
  res.status = out.status;
  bool has_content_type = false;
  for (const auto& header : out.headers) has_content_type = has_content_type || header.first == "Content-Type";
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
  auto body = std::make_shared<std::string>(std::move(out.body));
  res.set_chunked_content_provider(content_type, [body](size_t offset, httplib::DataSink& sink) {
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
  s.layer = "layer blob of " + repo + ":" + tag;
  s.diff_id = DigestOf("uncompressed " + s.layer);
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
  s.config_digest = reg.PutBlob(repo, s.config);
  s.layer_digest = parts.layer_urls.empty() ? reg.PutBlob(repo, s.layer) : DigestOf(s.layer);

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
  reg.PutManifest(repo, tag, s.manifest, parts.media_type);
  reg.PutManifest(repo, s.manifest_digest, s.manifest, parts.media_type);
  return s;
}

}  // namespace testsupport::fakeregistry
