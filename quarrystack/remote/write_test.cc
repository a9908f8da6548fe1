// Pushing images over the registry protocol, against an in-process registry
// for the exact protocol cases.

#include <algorithm>
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/http/url.h"
#include "platform/io.h"
#include "platform/json/bind.h"
#include "quarrystack/image/config_file.h"
#include "quarrystack/image/media_type.h"
#include "quarrystack/logs/logs.h"
#include "quarrystack/mutate/mutate.h"
#include "quarrystack/partial/partial.h"
#include "quarrystack/remote/internal/writer.h"
#include "quarrystack/remote/mountable.h"
#include "quarrystack/remote/remote.h"
#include "quarrystack/remote/write.h"
#include "quarrystack/stream/stream.h"
#include "testsupport/fakeregistry/fakeregistry.h"
#include "testsupport/images/images.h"

namespace quarrystack::remote {
namespace {

namespace http = platform::http;
namespace io = platform::io;
using testsupport::fakeregistry::DigestOf;
using testsupport::fakeregistry::FakeRegistry;
using testsupport::fakeregistry::PutImage;
using testsupport::fakeregistry::Recorded;
using testsupport::fakeregistry::Response;
using testsupport::fakeregistry::ServedImage;

// Whole-attempt retries without the default second-long waits.
Option FastRetries() {
  // Every wait is 1 ms, and a factor of 1.0 keeps it at 1 ms rather than growing it. The three
  // steps bound the repeats, so the tests that count retried requests stay quick and their counts
  // stay fixed.
  return WithRetryBackoff({.duration = std::chrono::milliseconds(1), .factor = 1.0, .steps = 3});
}

// On a parse failure the test is marked failed but keeps running, with a default-constructed Tag
// in place of the parsed one.
name::Tag TagOf(const std::string& text) {
  auto t = name::NewTag(text);
  EXPECT_TRUE(t) << t.error().Message();
  return t ? *t : name::Tag();
}

// An image over blobs held in memory (the layer blobs need not be real
// archives: a push only reads their bytes).
struct ImageSpec {
  // The blobs' bytes in layer order. Equal blobs are allowed: the manifest lists each of them, but
  // they share one digest and so one entry in the image's layer map.
  std::vector<std::string> layers;
  // When set, reading any layer's blob fails with this message.
  std::string read_error;
  // Per layer; kOCIGzipLayer where missing.
  std::vector<image::MediaType> layer_types;
  // Also becomes the image's own media type in MakeImage, and the manifest PUT carries it as its
  // Content-Type.
  image::MediaType manifest_type = image::kOCIManifest;
  image::MediaType config_type = image::kOCIConfig;
  // Copied into the manifest as is. When it is set, a push also has to record the image as a
  // referrer of this subject.
  std::optional<image::Descriptor> subject;
};

// A layer whose blob cannot be read: the upload of it fails in the transport.
class UnreadableLayer final : public partial::CompressedLayer {
 public:
  // Digest and size come from the blob up front, so the manifest and the HEAD checks name the real
  // blob. Only reading its bytes during the upload fails.
  UnreadableLayer(const std::string& blob, image::MediaType type, std::string error)
      : size_(static_cast<int64_t>(blob.size())), type_(type), digest_(*image::NewHash(DigestOf(blob))),
        error_(std::move(error)) {}
  // Every Read fails with the stored message, and Close succeeds, so the error that surfaces is
  // the read's.
  platform::Result<std::unique_ptr<io::ReadCloser>> Compressed() override {
    struct Failing final : io::ReadCloser {
      explicit Failing(std::string e) : error(std::move(e)) {}
      platform::Result<size_t> Read(std::span<char>) override {
        return platform::Unexpected(platform::Error::New(error));
      }
      platform::Status Close() override { return platform::Ok(); }
      std::string error;
    };
    return std::make_unique<Failing>(error_);
  }
  // Digest, media type and size are fixed at construction and never touch the failing stream.
  platform::Result<image::Hash> Digest() override { return digest_; }
  platform::Result<image::MediaType> MediaType() override { return type_; }
  platform::Result<int64_t> Size() override { return size_; }

 private:
  const int64_t size_;
  const image::MediaType type_;
  const image::Hash digest_;
  const std::string error_;
};

// The config and manifest bytes are kept next to the image so tests can compare them with what the
// registry received.
struct TestImage {
  std::shared_ptr<image::Image> image;
  std::string config;
  std::string manifest;
};

// The config names one diff ID per layer: the digest of "uncompressed " + blob, which differs from
// the layer's own digest. The config descriptor is taken from the marshalled config's size and
// digest. The manifest is marshalled last, so its bytes include the layers, the config descriptor
// and any subject.
TestImage MakeImage(const ImageSpec& spec) {
  auto core = std::make_shared<testsupport::images::MemoryCompressedImage>();
  image::ConfigFile cf;
  cf.architecture = "amd64";
  cf.os = "linux";
  cf.root_fs.type = "layers";
  // Emplaced before the loop, so an image with no layers still gets an empty diff ID list rather
  // than none.
  cf.root_fs.diff_ids.emplace();
  image::Manifest m{.schema_version = 2, .media_type = spec.manifest_type, .layers = std::vector<image::Descriptor>{}};
  for (size_t i = 0; i < spec.layers.size(); ++i) {
    const std::string& blob = spec.layers[i];
    // A layer_types list shorter than layers leaves the remaining layers as kOCIGzipLayer.
    const image::MediaType type = i < spec.layer_types.size() ? spec.layer_types[i] : image::kOCIGzipLayer;
    const image::Hash digest = *image::NewHash(DigestOf(blob));
    cf.root_fs.diff_ids->push_back(*image::NewHash(DigestOf("uncompressed " + blob)));
    m.layers->push_back({.media_type = type, .size = static_cast<int64_t>(blob.size()), .digest = digest});
    // read_error applies to every layer alike: when set, all of them are unreadable.
    if (spec.read_error.empty()) {
      // Keyed by digest, so {"layer one", "layer two", "layer one"} leaves two entries here while
      // the manifest lists three layers.
      core->layers[digest] = std::make_shared<testsupport::images::MemoryCompressedLayer>(blob, type);
    } else {
      core->layers[digest] = std::make_shared<UnreadableLayer>(blob, type, spec.read_error);
    }
  }
  // Must be marshalled before the config descriptor is filled, because that descriptor's size and
  // digest are computed from these bytes.
  core->raw_config = *platform::json::Marshal(cf);
  m.config = {.media_type = spec.config_type,
              .size = static_cast<int64_t>(core->raw_config.size()),
              .digest = *image::NewHash(DigestOf(core->raw_config))};
  m.subject = spec.subject;
  // Marshalled only after the config descriptor and subject are set, so the manifest digest covers
  // both.
  core->raw_manifest = *platform::json::Marshal(m);
  core->media_type = spec.manifest_type;
  return {partial::CompressedToImage(core), core->raw_config, core->raw_manifest};
}

// The requests after the ping.
std::vector<Recorded> Pushed(const FakeRegistry& reg) {
  // Only requests to "/v2/" itself are dropped. Every assertion that counts requests therefore
  // ignores the ping but sees everything else, including refused attempts.
  std::vector<Recorded> out;
  for (Recorded& r : reg.Requests()) {
    if (r.path != "/v2/") out.push_back(std::move(r));
  }
  return out;
}

// Matches on a substring of the path only, never the query. An empty path_part matches every
// request of that method, which is how the tests count all PATCHes or POSTs.
size_t Count(const std::vector<Recorded>& rs, const std::string& method, const std::string& path_part) {
  return std::count_if(rs.begin(), rs.end(), [&](const Recorded& r) {
    return r.method == method && r.path.find(path_part) != std::string::npos;
  });
}

// Counts any manifest PUT, whether the registry accepted it or refused it.
bool SentManifest(const std::vector<Recorded>& rs) { return Count(rs, "PUT", "/manifests/") > 0; }

// Collects the updates of a push.
class UpdateRecorder final : public UpdateSink {
 public:
  // Guarded by mu_, so a test can read the updates while a push is still sending them.
  void Send(const image::Update& update) override {
    std::lock_guard lock(mu_);
    updates_.push_back(update);
  }
  // Counted, not ignored: the tests expect exactly one Close per push, for successful and failed
  // pushes alike.
  void Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
  }
  // Returns a copy taken under the lock, so the caller can iterate it without holding mu_.
  std::vector<image::Update> updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }
  int closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  std::vector<image::Update> updates_;
  int closes_ = 0;
};

// Collects a log sink while it lives.
class LogCapture {
 public:
  // Redirects the logger into out_ for as long as this object lives, and the destructor detaches
  // it again. The capture must therefore outlive the Write calls it observes.
  explicit LogCapture(logs::Logger& logger) : logger_(logger) { logger_.SetOutput(&out_); }
  ~LogCapture() { logger_.SetOutput(nullptr); }
  std::string text() const { return out_.str(); }

 private:
  logs::Logger& logger_;
  io::StringWriter out_;
};

// Queries are compared in escaped form, so a digest such as "sha256:…" appears with its colon as
// %3A.
std::string Escaped(const std::string& text) { return http::QueryEscape(text); }

// Three layers with one repeated, so three distinct blobs are pushed: two layers and the config.
TEST(WriteTest, UploadsEachDistinctBlobOnceThenStoresTheManifest) {
  auto reg = FakeRegistry::Start();
  const TestImage img = MakeImage({.layers = {"layer one", "layer two", "layer one"}});
  LogCapture progress(logs::Progress());
  ASSERT_TRUE(Write(TagOf(reg->host() + "/team/app:v1"), *img.image));

  const std::vector<Recorded> rs = Pushed(*reg);
  for (const std::string& blob : {std::string("layer one"), std::string("layer two"), img.config}) {
    const std::string digest = DigestOf(blob);
    SCOPED_TRACE(digest);
    const std::string blob_path = "/v2/team/app/blobs/" + digest;
    auto stored = reg->Stored(blob_path);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->body, blob);
    // One HEAD per digest, even though "layer one" appears twice in the manifest.
    EXPECT_EQ(Count(rs, "HEAD", blob_path), 1u);
    // The one upload of this blob: POST, PATCH of its bytes, and the commit
    // at the relative Location the PATCH got (its "_state" moved on with
    // the bytes the registry holds).
    auto patch = std::find_if(rs.begin(), rs.end(), [&](const Recorded& r) { return r.body == blob; });
    ASSERT_NE(patch, rs.end());
    EXPECT_EQ(patch->method, "PATCH");
    EXPECT_EQ(patch->content_type, "application/octet-stream");
    auto commit = std::find_if(rs.begin(), rs.end(), [&](const Recorded& r) {
      return r.method == "PUT" && r.path == patch->path;
    });
    ASSERT_NE(commit, rs.end());
    // The PATCH went to the POST's location, whose query ends in an offset of 0. The commit goes
    // to the location the PATCH returned, with the offset moved on by the blob's length. For
    // "layer one" (9 bytes), "….0" becomes "….9&digest=sha256%3A…".
    ASSERT_TRUE(patch->query.ends_with(".0"));
    EXPECT_EQ(commit->query, patch->query.substr(0, patch->query.size() - 1) + std::to_string(blob.size()) +
                                 "&digest=" + Escaped(digest));
    EXPECT_EQ(commit->content_type, "application/octet-stream");
    EXPECT_TRUE(commit->body.empty());
    EXPECT_NE(progress.text().find("pushed blob: " + digest + "\n"), std::string::npos);
  }
  // Each distinct blob opens its own session, and no POST carries a query: no mount is tried for
  // blobs of an in-memory image.
  EXPECT_EQ(Count(rs, "POST", "/blobs/uploads/"), 3u);
  for (const Recorded& r : rs) {
    if (r.method == "POST") {
      EXPECT_EQ(r.query, "");
      EXPECT_EQ(r.content_type, "application/json");
    }
  }
  // The manifest PUT comes last, after every blob upload, and carries the manifest media type as
  // its Content-Type.
  ASSERT_EQ(rs.back().method, "PUT");
  EXPECT_EQ(rs.back().path, "/v2/team/app/manifests/v1");
  EXPECT_EQ(rs.back().content_type, image::kOCIManifest);
  EXPECT_EQ(rs.back().body, img.manifest);
  EXPECT_EQ(Count(rs, "PUT", "/manifests/"), 1u);
  EXPECT_NE(progress.text().find(reg->host() + "/team/app:v1: digest: " + DigestOf(img.manifest) +
                                 " size: " + std::to_string(img.manifest.size())),
            std::string::npos);

  // Everything exists now: one HEAD per blob, then the manifest.
  reg->ClearRequests();
  // The second push finds every blob already stored, so it sends only HEADs and the manifest. The
  // list is sorted because the test fixes no order among the HEADs.
  ASSERT_TRUE(Write(TagOf(reg->host() + "/team/app:v2"), *img.image));
  std::vector<std::string> again;
  for (const Recorded& r : Pushed(*reg)) again.push_back(r.method + " " + r.path);
  std::sort(again.begin(), again.end());
  std::vector<std::string> want = {"HEAD /v2/team/app/blobs/" + DigestOf("layer one"),
                                   "HEAD /v2/team/app/blobs/" + DigestOf("layer two"),
                                   "HEAD /v2/team/app/blobs/" + DigestOf(img.config), "PUT /v2/team/app/manifests/v2"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(again, want);
  EXPECT_NE(progress.text().find("existing blob: " + DigestOf("layer two")), std::string::npos);
}

TEST(WriteTest, UploadLocationsAreResolvedAgainstTheirRequests) {
  struct Case {
    const char* name;
    // The Location of the POST's 202, and of the PATCH's ("" for none).
    std::string post_location;
    std::string patch_location;
    // Path and query of the PATCH and of the commit PUT; or the error.
    std::string want_patch;
    std::string want_put;
    std::string want_error;
  };
  // One registry serves all cases, so ClearRequests below keeps each case's requests apart.
  auto reg = FakeRegistry::Start();
  const std::string blob = "the only layer";
  const std::string digest = Escaped(DigestOf(blob));
  const std::vector<Case> cases = {
      {"relative path with a query", "/upload/a?x=1&y=2", "commit?z=3", "/upload/a?x=1&y=2",
       "/upload/commit?digest=" + digest + "&z=3", ""},
      {"absolute URL, digest replaced", reg->Url("/elsewhere/b"), "/elsewhere/c?digest=sha256%3Aold",
       "/elsewhere/b", "/elsewhere/c?digest=" + digest, ""},
      {"POST without Location", "", "", "", "", "missing Location header"},
      {"PATCH without Location", "/upload/a", "", "", "", "missing Location header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reg->ClearRequests();
    // The locations are the hook's own: a request the failed push left in
    // flight may still be served after the cases are gone.
    reg->Intercept([post = c.post_location, patch = c.patch_location](const Recorded& r) -> std::optional<Response> {
      // Existence checks, GETs and manifests go to the real fake registry. POST and PATCH get a
      // 202 and the commit PUT a 201 straight from the hook, so the Location headers are fully
      // under the case's control.
      if (r.method == "HEAD" || r.method == "GET" || r.path.find("/manifests/") != std::string::npos) {
        return std::nullopt;
      }
      Response resp{.status = r.method == "PUT" ? 201 : 202};
      const std::string& location = r.method == "POST" ? post : patch;
      // An empty location leaves the header out altogether, which drives the two "missing
      // Location" cases.
      if (r.method != "PUT" && !location.empty()) resp.headers.emplace_back("Location", location);
      return resp;
    });
    const TestImage img = MakeImage({.layers = {blob}});
    // WithJobs(1) makes the blobs upload one at a time.
    const auto written = Write(TagOf(reg->host() + "/team/app:v1"), *img.image, {WithJobs(1)});
    const std::vector<Recorded> rs = Pushed(*reg);
    auto target = [](const Recorded& r) { return r.query.empty() ? r.path : r.path + "?" + r.query; };
    std::vector<std::string> patches, puts;
    for (const Recorded& r : rs) {
      // The layer's PATCH is found by its body and its commit by the escaped digest in the query,
      // so the config's requests are left out of both lists.
      if (r.method == "PATCH" && r.body == blob) patches.push_back(target(r));
      if (r.method == "PUT" && r.query.find(digest) != std::string::npos) puts.push_back(target(r));
    }
    // A missing Location has to fail the push before any manifest is sent.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(written);
      EXPECT_NE(written.error().Message().find(c.want_error), std::string::npos) << written.error().Message();
      EXPECT_FALSE(SentManifest(rs));
      continue;
    }
    EXPECT_TRUE(written) << written.error().Message();
    // Case one: "commit?z=3", relative to "/upload/a", resolves to "/upload/commit", which gains
    // the digest and keeps z. Case two: the old digest in the query is replaced, not added to.
    EXPECT_EQ(patches, std::vector<std::string>{c.want_patch});
    EXPECT_EQ(puts, std::vector<std::string>{c.want_put});
  }
}

TEST(WriteTest, BlobsOfAnotherRepositoryOfTheRegistryAreMounted) {
  auto reg = FakeRegistry::Start();
  const ServedImage base = PutImage(*reg, "team/base", "v1");
  auto pulled = Image(TagOf(reg->host() + "/team/base:v1"));
  ASSERT_TRUE(pulled) << pulled.error().Message();
  LogCapture progress(logs::Progress());

  // The pulled image's blobs know their source repository on the same registry, so each is mounted
  // instead of uploaded.
  ASSERT_TRUE(Write(TagOf(reg->host() + "/team/app:v1"), **pulled));
  const std::vector<Recorded> rs = Pushed(*reg);
  for (const std::string& digest : {base.layer_digest, base.config_digest}) {
    SCOPED_TRACE(digest);
    auto mount = std::find_if(rs.begin(), rs.end(), [&](const Recorded& r) {
      return r.method == "POST" && r.query.find(Escaped(digest)) != std::string::npos;
    });
    ASSERT_NE(mount, rs.end());
    EXPECT_EQ(mount->path, "/v2/team/app/blobs/uploads/");
    // The mount names the source repository (escaped, so '/' is %2F), the digest and the origin
    // host.
    EXPECT_EQ(mount->query, "from=team%2Fbase&mount=" + Escaped(digest) + "&origin=" + Escaped(reg->host()));
    EXPECT_NE(progress.text().find("mounted blob: " + digest), std::string::npos);
  }
  // An empty path part counts every PATCH: all blobs were mounted, so no bytes were sent at all.
  EXPECT_EQ(Count(rs, "PATCH", ""), 0u);
  EXPECT_EQ(rs.back().path, "/v2/team/app/manifests/v1");
  EXPECT_EQ(rs.back().body, base.manifest);

  // A refused mount from the same registry fails the upload; nothing is
  // sent after it, and no manifest is stored.
  reg->ClearRequests();
  // Every POST, mount or not, is refused with a 403. The source is on this same registry, so there
  // is no fallback, and the registry's code and message must reach the caller.
  reg->Intercept([](const Recorded& r) -> std::optional<Response> {
    if (r.method != "POST") return std::nullopt;
    return Response{.status = 403,
                    .body = R"({"errors":[{"code":"DENIED","message":"requested access to the resource is denied"}]})"};
  });
  auto refused = Write(TagOf(reg->host() + "/team/other:v1"), **pulled, {FastRetries()});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("DENIED: requested access to the resource is denied"), std::string::npos)
      << refused.error().Message();
  EXPECT_EQ(Count(Pushed(*reg), "PATCH", ""), 0u);
  EXPECT_FALSE(SentManifest(Pushed(*reg)));
}

TEST(WriteTest, RefusedMountFromAnotherRegistryFallsBackToAPlainUpload) {
  auto source = FakeRegistry::Start();
  const ServedImage base = PutImage(*source, "team/base", "v1");
  auto pulled = Image(TagOf(source->host() + "/team/base:v1"));
  ASSERT_TRUE(pulled) << pulled.error().Message();

  auto dest = FakeRegistry::Start();
  // Only POSTs with a query, that is mount attempts, are refused with a 404. Plain session
  // openings go through to the registry.
  dest->Intercept([](const Recorded& r) -> std::optional<Response> {
    if (r.method != "POST" || r.query.empty()) return std::nullopt;
    return Response{.status = 404, .body = R"({"errors":[{"code":"BLOB_UNKNOWN","message":"blob unknown"}]})"};
  });
  LogCapture warnings(logs::Warn());
  ASSERT_TRUE(Write(TagOf(dest->host() + "/team/app:v1"), **pulled));

  const std::vector<Recorded> rs = Pushed(*dest);
  auto mount = std::find_if(rs.begin(), rs.end(), [&](const Recorded& r) {
    return r.method == "POST" && r.query.find(Escaped(base.layer_digest)) != std::string::npos;
  });
  ASSERT_NE(mount, rs.end());
  EXPECT_EQ(mount->query, "from=team%2Fbase&mount=" + Escaped(base.layer_digest) + "&origin=" + Escaped(source->host()));
  // Two blobs, the layer and the config, each try a mount, are refused, and then open a plain
  // session: 2 × 2 = 4.
  EXPECT_EQ(Count(rs, "POST", "/blobs/uploads/"), 4u);  // a refused mount and a plain upload per blob
  EXPECT_NE(warnings.text().find("retrying without mount: POST http://" + dest->host() +
                                 "/v2/team/app/blobs/uploads/?from="),
            std::string::npos)
      << warnings.text();
  // The warning quotes the registry's error code and message.
  EXPECT_NE(warnings.text().find("BLOB_UNKNOWN: blob unknown"), std::string::npos);
  auto layer = dest->Stored("/v2/team/app/blobs/" + base.layer_digest);
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->body, base.layer);
}

// Expected: push,pull on the destination first, then one pull scope per other repository on the
// same registry. Two tags of team/base give a single scope. The destination's own tag, the other
// registry's layer and the plain layer add none. lib/tools comes before team/base in the expected
// list, though its layer comes later.
TEST(WriteTest, TokenScopesCoverTheSourcesOfMountableLayers) {
  const name::Repository app = TagOf("reg.example/team/app:v1").Context();
  auto mountable = [](const std::string& ref) -> std::shared_ptr<image::Layer> {
    return std::make_shared<MountableLayer>(testsupport::images::RandomLayer(16, 1),
                                            std::make_shared<name::Tag>(TagOf(ref)));
  };
  const std::vector<std::shared_ptr<image::Layer>> layers = {
      mountable("reg.example/team/base:v1"), mountable("reg.example/team/base:v2"),  // the same source once
      mountable("reg.example/team/app:old"),                                           // the destination itself
      mountable("other.example/team/base:v1"),                                         // another registry
      mountable("reg.example/lib/tools:v1"), testsupport::images::RandomLayer(16, 2),
  };
  EXPECT_EQ(internal::ScopesForUploadingImage(app, layers),
            (std::vector<std::string>{"repository:team/app:push,pull", "repository:lib/tools:pull",
                                      "repository:team/base:pull"}));
  // With no layers only the destination scope is asked for.
  EXPECT_EQ(internal::ScopesForUploadingImage(app, {}), std::vector<std::string>{"repository:team/app:push,pull"});
}

TEST(WriteTest, ReferrersOfASubjectAreKeptUnderTheFallbackTag) {
  const image::Descriptor subject{.media_type = image::kOCIManifest, .size = 123, .digest = *image::NewHash(DigestOf("subject"))};
  // The fallback tag is "sha256-" followed by the subject digest's hex.
  const std::string fallback = "/v2/team/app/manifests/sha256-" + subject.digest.hex;
  const TestImage img =
      MakeImage({.layers = {"sbom"}, .config_type = "application/vnd.example.sbom+json", .subject = subject});
  // The entry the push should add to the fallback index: its own manifest, with the config media
  // type as artifact_type.
  const image::Descriptor entry{.media_type = image::kOCIManifest,
                                .size = static_cast<int64_t>(img.manifest.size()),
                                .digest = *image::NewHash(DigestOf(img.manifest)),
                                .artifact_type = "application/vnd.example.sbom+json"};
  // Digests made of all '0' and all 'f' hex digits bound every other digest, so the expected order
  // {low, entry, high} holds whatever digest the manifest gets.
  const image::Descriptor low{.media_type = image::kOCIManifest, .size = 1,
                              .digest = *image::NewHash("sha256:" + std::string(64, '0'))};
  const image::Descriptor high{.media_type = image::kOCIManifest, .size = 2,
                               .digest = *image::NewHash("sha256:" + std::string(64, 'f'))};
  // Marshals an index with schema 2 and the OCI index type unless a case overrides them to trigger
  // the errors below.
  auto index = [](std::vector<image::Descriptor> entries, int64_t schema = 2,
                  image::MediaType type = image::kOCIIndex) {
    return *platform::json::Marshal(
        image::IndexManifest{.schema_version = schema, .media_type = std::move(type), .manifests = std::move(entries)});
  };

  struct Case {
    const char* name;
    int referrers_status;
    std::optional<std::string> stored_index;  // under the fallback tag
    std::optional<std::string> want_index;    // stored by the push; nullopt: no PUT
    std::string want_error;
  };
  // A 404 or 400 from the referrers endpoint leads to the fallback tag: it is read, and written
  // again only if the entry is missing. A 200 means the registry keeps referrers itself, so the
  // tag is never touched.
  const std::vector<Case> cases = {
      {"no referrers service, no index yet", 404, std::nullopt, index({entry}), ""},
      {"referrers request refused with 400", 400, std::nullopt, index({entry}), ""},
      {"index extended and sorted", 404, index({high, low}), index({low, entry, high}), ""},
      {"index lists the manifest already", 404, index({entry}), std::nullopt, ""},
      {"referrers service", 200, std::nullopt, std::nullopt, ""},
      {"index of another schema", 404, index({low}, 1), std::nullopt,
       "fallback tag manifest is not a schema version 2: 1"},
      {"index of another media type", 404, index({low}, 2, image::kDockerManifestListV2), std::nullopt,
       "fallback tag manifest is not an OCI image index: application/vnd.docker.distribution.manifest.list.v2+json"},
      {"index of a media type with control characters", 404, index({low}, 2, "x\x1b]0;T\x07" + std::string(300, 'y')),
       std::nullopt, "fallback tag manifest is not an OCI image index: x\\x1b]0;T\\x07" + std::string(243, 'y') + " [cut]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = FakeRegistry::Start();
    // The referrers body is an empty index only for the 200 case. Every other status answers with
    // no body.
    reg->Set("/v2/team/app/referrers/" + subject.digest.String(),
             Response{.status = c.referrers_status, .body = c.referrers_status == 200 ? index({}) : ""});
    if (c.stored_index) reg->PutManifest("team/app", "sha256-" + subject.digest.hex, *c.stored_index, image::kOCIIndex);
    const auto written = Write(TagOf(reg->host() + "/team/app:sbom"), *img.image, {FastRetries()});
    const std::vector<Recorded> rs = Pushed(*reg);
    if (c.want_error.empty()) {
      EXPECT_TRUE(written) << written.error().Message();
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().Message(), c.want_error);
    }
    auto referrers = std::find_if(rs.begin(), rs.end(), [](const Recorded& r) { return r.path.find("/referrers/") != std::string::npos; });
    ASSERT_NE(referrers, rs.end());
    // The referrers request must ask for an OCI index.
    EXPECT_EQ(referrers->accept, image::kOCIIndex);
    // The fallback tag is read once exactly when the referrers endpoint did not answer 200.
    EXPECT_EQ(Count(rs, "GET", fallback), c.referrers_status == 200 ? 0u : 1u);
    std::vector<Recorded> index_puts;
    for (const Recorded& r : rs) {
      if (r.method == "PUT" && r.path == fallback) index_puts.push_back(r);
    }
    // nullopt covers both an index that already lists the entry and every error case: the fallback
    // tag must not be written.
    if (!c.want_index) {
      EXPECT_TRUE(index_puts.empty());
      continue;
    }
    ASSERT_EQ(index_puts.size(), 1u);
    EXPECT_EQ(index_puts[0].body, *c.want_index);
    EXPECT_EQ(index_puts[0].content_type, image::kOCIIndex);
  }
}

// An image of one base layer and a streaming layer appended to it.
std::pair<std::shared_ptr<image::Image>, std::shared_ptr<stream::Layer>> StreamingImage(std::vector<std::string> base_layers) {
  const TestImage base = MakeImage({.layers = std::move(base_layers)});
  auto streaming = stream::NewLayer(std::make_unique<io::BytesReader>(testsupport::images::TarWithFile("app", "streamed")));
  auto img = mutate::AppendLayers(base.image, {streaming});
  EXPECT_TRUE(img) << img.error().Message();
  return {*img, streaming};
}

TEST(WriteTest, StreamingLayerIsSentOnceAndTheConfigurationAfterIt) {
  auto reg = FakeRegistry::Start();
  auto [img, streaming] = StreamingImage({"base layer"});
  ASSERT_TRUE(Write(TagOf(reg->host() + "/team/app:v1"), *img));

  const std::vector<Recorded> rs = Pushed(*reg);
  // Asked after the push, since the streamed layer computes its digest as its bytes are read.
  auto digest = streaming->Digest();
  ASSERT_TRUE(digest) << digest.error().Message();
  // No existence check and no mount for the streaming layer: its digest
  // was unknown until it had been sent.
  EXPECT_EQ(Count(rs, "HEAD", digest->String()), 0u);
  // The base layer, the streamed layer and the config each open one plain session, and none
  // carries a mount query.
  EXPECT_EQ(Count(rs, "POST", ""), 3u);
  for (const Recorded& r : rs) EXPECT_TRUE(r.method != "POST" || r.query.empty());
  auto stored = reg->Stored("/v2/team/app/blobs/" + digest->String());
  ASSERT_TRUE(stored);
  EXPECT_EQ(DigestOf(stored->body), digest->String());

  auto config = img->ConfigName();
  ASSERT_TRUE(config) << config.error().Message();
  auto stream_commit = std::find_if(rs.begin(), rs.end(), [&](const Recorded& r) {
    return r.method == "PUT" && r.query.find(Escaped(digest->String())) != std::string::npos;
  });
  auto config_check = std::find_if(rs.begin(), rs.end(), [&](const Recorded& r) {
    return r.method == "HEAD" && r.path.ends_with(config->String());
  });
  ASSERT_NE(stream_commit, rs.end());
  ASSERT_NE(config_check, rs.end());
  // Positions in the request log give the order: the streamed layer's commit comes before the
  // configuration's HEAD.
  EXPECT_LT(stream_commit - rs.begin(), config_check - rs.begin());
  EXPECT_EQ(rs.back().body, *img->RawManifest());

  // A PATCH of a streaming layer is never sent twice: once its stream has
  // been read, a repeated attempt can only fail.
  auto again = FakeRegistry::Start();
  auto [only_stream, unused] = StreamingImage({});
  // Every PATCH gets a 503. The retries cannot re-read the stream, so the push ends with the
  // stream's own error after a single PATCH.
  again->Intercept([](const Recorded& r) -> std::optional<Response> {
    if (r.method != "PATCH") return std::nullopt;
    return Response{.status = 503};
  });
  auto failed = Write(TagOf(again->host() + "/team/app:v1"), *only_stream, {FastRetries()});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "stream was already consumed");
  EXPECT_EQ(Count(Pushed(*again), "PATCH", ""), 1u);
  EXPECT_FALSE(SentManifest(Pushed(*again)));
}

// The first layer carries a Docker foreign-layer type. Without permission it is neither checked
// nor sent, and its size leaves the progress total.
TEST(WriteTest, NondistributableLayersAreSkippedUnlessAllowed) {
  const std::string foreign = "foreign layer";
  const TestImage img = MakeImage({.layers = {foreign, "plain layer"},
                                   .layer_types = {image::kDockerForeignGzipLayer, image::kOCIGzipLayer}});
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowed" : "skipped");
    auto reg = FakeRegistry::Start();
    auto updates = std::make_shared<UpdateRecorder>();
    ASSERT_TRUE(Write(TagOf(reg->host() + "/team/app:v1"), *img.image,
                      {WithNondistributable(allow), WithProgress(updates)}));
    EXPECT_EQ(reg->Stored("/v2/team/app/blobs/" + DigestOf(foreign)).has_value(), allow);
    EXPECT_EQ(Count(Pushed(*reg), "HEAD", DigestOf(foreign)), allow ? 1u : 0u);
    ASSERT_FALSE(updates->updates().empty());
    // For example, with the foreign layer allowed the total is 13 + 11 + config + manifest bytes,
    // and without it 11 + config + manifest.
    const int64_t want_total = static_cast<int64_t>((allow ? foreign.size() : 0) + std::string("plain layer").size() +
                                                    img.config.size() + img.manifest.size());
    EXPECT_EQ(updates->updates().back().total, want_total);
    EXPECT_EQ(updates->updates().back().complete, want_total);
  }
}

TEST(WriteTest, ProgressCountsEveryByteAndEndsWithTheError) {
  auto reg = FakeRegistry::Start();
  // The two 100000-byte layers are equal and share one digest, so their bytes count once in the
  // total.
  const TestImage img = MakeImage({.layers = {std::string(100000, 'a'), "small", std::string(100000, 'a')}});
  const int64_t total = 100000 + 5 + static_cast<int64_t>(img.config.size() + img.manifest.size());

  auto updates = std::make_shared<UpdateRecorder>();
  ASSERT_TRUE(Write(TagOf(reg->host() + "/team/app:v1"), *img.image, {WithProgress(updates)}));
  const std::vector<image::Update> seen = updates->updates();
  ASSERT_FALSE(seen.empty());
  int64_t last = 0;
  for (const image::Update& u : seen) {
    EXPECT_EQ(u.total, total);
    EXPECT_FALSE(u.error);
    // Strictly increasing: every update reports new bytes, and none repeats an earlier count.
    EXPECT_GT(u.complete, last);
    last = u.complete;
  }
  EXPECT_EQ(last, total);
  EXPECT_EQ(updates->closes(), 1);

  // A failing upload: the bytes it reported are taken back, the last update
  // carries the error, and the updates end.
  auto failing = FakeRegistry::Start();
  // Only a PATCH body of 100000 bytes or more is refused, with a 400 SIZE_INVALID, so the small
  // blobs still go through. WithJobs(1) makes the uploads run one at a time.
  failing->Intercept([](const Recorded& r) -> std::optional<Response> {
    if (r.method != "PATCH" || r.body.size() < 100000) return std::nullopt;
    return Response{.status = 400, .body = R"({"errors":[{"code":"SIZE_INVALID","message":"too big"}]})"};
  });
  auto refused = std::make_shared<UpdateRecorder>();
  auto written = Write(TagOf(failing->host() + "/team/app:v1"), *img.image, {WithProgress(refused), WithJobs(1)});
  ASSERT_FALSE(written);
  const std::vector<image::Update> after = refused->updates();
  ASSERT_GE(after.size(), 2u);
  EXPECT_TRUE(after.back().error.SameAs(written.error()));
  // The searched range stops before the last element, so the drop in complete must happen among
  // the updates before the final error update.
  const bool took_back = std::adjacent_find(after.begin(), after.end() - 1, [](const image::Update& a, const image::Update& b) {
                           return b.complete < a.complete;
                         }) != after.end() - 1;
  EXPECT_TRUE(took_back);
  EXPECT_EQ(refused->closes(), 1);

  // A streaming layer cannot be counted.
  auto [with_stream, unused] = StreamingImage({"base layer"});
  auto uncountable = std::make_shared<UpdateRecorder>();
  reg->ClearRequests();
  // Combining a streaming layer with progress fails before any request, not even the ping. That
  // yields a single error update and the one Close.
  auto count_failed = Write(TagOf(reg->host() + "/team/app:v2"), *with_stream, {WithProgress(uncountable)});
  ASSERT_FALSE(count_failed);
  EXPECT_EQ(count_failed.error().Message(), "cannot use stream.Layer and WithProgress");
  ASSERT_EQ(uncountable->updates().size(), 1u);
  EXPECT_TRUE(uncountable->updates()[0].error.SameAs(count_failed.error()));
  EXPECT_EQ(uncountable->closes(), 1);
  EXPECT_TRUE(reg->Requests().empty());
}

TEST(WriteTest, FailedAttemptsAreRepeatedWholeNotByTheTransport) {
  struct Case {
    const char* name;
    std::string method;  // of the request that fails once
    std::string path_part;
    int status;
    bool want_ok;
  };
  const std::string blob = "retried layer";
  const std::vector<Case> cases = {
      {"blob commit answered 503 once", "PUT", "/blobs/uploads/", 503, true},
      {"manifest answered 503 once", "PUT", "/manifests/", 503, true},
      {"blob commit refused with 400", "PUT", "/blobs/uploads/", 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = FakeRegistry::Start();
    auto failed = std::make_shared<std::atomic<bool>>(false);
    // failed is shared with the hook by pointer, so only the first matching request gets the error
    // status and every later one passes through.
    reg->Intercept([&, failed](const Recorded& r) -> std::optional<Response> {
      if (r.method != c.method || r.path.find(c.path_part) == std::string::npos) return std::nullopt;
      // For blob commits only the layer's own commit (its digest in the query) is failed, not the
      // config's.
      if (c.path_part == "/blobs/uploads/" && r.query.find(Escaped(DigestOf(blob))) == std::string::npos) {
        return std::nullopt;
      }
      if (failed->exchange(true)) return std::nullopt;
      return Response{.status = c.status};
    });
    const TestImage img = MakeImage({.layers = {blob}});
    const auto written = Write(TagOf(reg->host() + "/team/app:v1"), *img.image, {FastRetries()});
    EXPECT_EQ(static_cast<bool>(written), c.want_ok);
    const std::vector<Recorded> rs = Pushed(*reg);
    // A 503 is answered by repeating the whole attempt once, while a 400 ends the push at the
    // first try.
    const size_t attempts = c.status == 503 ? 2 : 1;
    if (c.path_part == "/manifests/") {
      EXPECT_EQ(Count(rs, "PUT", "/manifests/"), attempts);
      EXPECT_EQ(Count(rs, "HEAD", DigestOf(blob)), 1u);
    } else {
      // The blob's bytes went once: a second attempt asks where the upload
      // stands and commits again.
      EXPECT_EQ(Count(rs, "HEAD", DigestOf(blob)), 1u);
      // A repeated commit first asks for the upload's state with a GET. The layer's bytes are
      // never sent a second time and its HEAD is not repeated.
      EXPECT_EQ(Count(rs, "GET", "/blobs/uploads/"), attempts - 1);
      EXPECT_EQ(std::count_if(rs.begin(), rs.end(), [&](const Recorded& r) { return r.method == "PATCH" && r.body == blob; }),
                1);
      EXPECT_EQ(SentManifest(rs), c.want_ok);
    }
  }
}

// A manifest refused because the registry does not see a blob that this
// push found or put in place: the blobs named are checked again, one that
// is really gone is sent again, and the manifest is stored again, a few
// times at most; a blob never seen ends in the registry's refusal.
TEST(WriteTest, ManifestRefusedForAnUnknownBlobIsSentAgain) {
  const std::string layer = "layer", other = "other layer";
  struct Case {
    const char* name;
    int refusals;              // manifest stores refused before one is accepted
    std::string detail;        // the refusal's "detail" member, as JSON; empty for none
    bool gone;                 // the layer's blob is missing after the first refusal
    bool want_ok;
    size_t want_stores;        // manifest PUTs
    size_t want_layer_heads;   // HEADs of the layer's blob
    size_t want_layer_sends;   // PATCHes of its bytes
  };
  // The digest as a JSON string, so the refusal's detail can name it either bare or inside an
  // object.
  const std::string named = "\"" + DigestOf(layer) + "\"";
  const std::vector<Case> cases = {
      {"refused once", 1, named, false, true, 2, 2, 1},
      {"refused once, digest in an object", 1, R"({"digest":)" + named + "}", false, true, 2, 2, 1},
      {"refused once without naming the blob", 1, "", false, true, 2, 2, 1},
      {"blob really gone", 1, named, true, true, 2, 3, 2},
      {"blob never seen", 99, named, false, false, 3, 3, 1},
      {"refusal names a blob of no layer", 99, "\"" + DigestOf("elsewhere") + "\"", false, false, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = FakeRegistry::Start();
    std::mutex mu;
    int refused = 0;     // guarded by mu
    bool missing = false;  // guarded by mu
    reg->Intercept([&](const Recorded& r) -> std::optional<Response> {
      std::lock_guard lock(mu);
      // Refuses the first c.refusals manifest PUTs. With gone, only the first refusal marks the
      // layer as missing.
      if (r.method == "PUT" && r.path.find("/manifests/") != std::string::npos && refused < c.refusals) {
        ++refused;
        missing = c.gone && refused == 1;
        return Response{.status = 400,
                        .body = R"({"errors":[{"code":"MANIFEST_BLOB_UNKNOWN","message":"blob unknown to registry")" +
                                (c.detail.empty() ? "" : R"(,"detail":)" + c.detail) + "}]}"};
      }
      // While missing, the layer's HEAD answers 404, so the push has to send it again. Its commit
      // clears the flag.
      if (missing && r.method == "HEAD" && r.path.ends_with(DigestOf(layer))) return Response{.status = 404};
      if (missing && r.method == "PUT" && r.query.find(Escaped(DigestOf(layer))) != std::string::npos) missing = false;
      return std::nullopt;
    });
    const TestImage img = MakeImage({.layers = {layer, other}});
    auto updates = std::make_shared<UpdateRecorder>();
    const auto written = Write(TagOf(reg->host() + "/team/app:v1"), *img.image, {FastRetries(), WithProgress(updates)});
    const std::vector<Recorded> rs = Pushed(*reg);
    // The worked counts, for example "blob never seen": three manifest PUTs and three HEADs of the
    // layer in all, but the layer's bytes sent only once. A refusal naming a digest of no layer
    // ends after the first PUT, with no recheck.
    EXPECT_EQ(Count(rs, "PUT", "/manifests/"), c.want_stores);
    EXPECT_EQ(Count(rs, "HEAD", DigestOf(layer)), c.want_layer_heads);
    EXPECT_EQ(std::count_if(rs.begin(), rs.end(), [&](const Recorded& r) { return r.method == "PATCH" && r.body == layer; }),
              static_cast<long>(c.want_layer_sends));
    if (c.want_ok) {
      ASSERT_TRUE(written) << written.error().Message();
      EXPECT_EQ(reg->Stored("/v2/team/app/blobs/" + DigestOf(layer))->body, layer);
      EXPECT_EQ(reg->Stored("/v2/team/app/manifests/v1")->body, img.manifest);
      // Every blob counted once, also the one sent again.
      const image::Update last = updates->updates().back();
      EXPECT_EQ(last.complete, last.total);
    } else {
      ASSERT_FALSE(written);
      // The expected message ends with the detail minus its surrounding quotes: "\"sha256:…\""
      // becomes sha256:….
      EXPECT_EQ(written.error().Message(), "PUT " + reg->Url("/v2/team/app/manifests/v1") +
                                               ": MANIFEST_BLOB_UNKNOWN: blob unknown to registry; " +
                                               c.detail.substr(1, c.detail.size() - 2));
    }
  }
}

TEST(WriteTest, EveryFailureIsReportedAndNoManifestFollowsAFailedUpload) {
  const Response denied{.status = 403, .body = R"({"errors":[{"code":"DENIED","message":"denied"}]})"};
  // Refuses the requests of a method whose path and query hold `part`, or
  // whose body does.
  auto refuse = [&](std::string method, std::string part) {
    // A request is refused with the 403 when its method matches and part occurs either in its path
    // and query or in its body.
    return [=](const Recorded& r) -> std::optional<Response> {
      if (r.method != method) return std::nullopt;
      if ((r.path + "?" + r.query).find(part) == std::string::npos && r.body.find(part) == std::string::npos) {
        return std::nullopt;
      }
      return denied;
    };
  };
  auto plain = [] { return MakeImage({.layers = {"one", "two"}}).image; };
  auto streaming = [] { return StreamingImage({"base layer"}).first; };
  auto with_subject = [] {
    return MakeImage({.layers = {"one"},
                      .subject = image::Descriptor{.media_type = image::kOCIManifest, .size = 1,
                                                   .digest = *image::NewHash(DigestOf("subject"))}})
        .image;
  };
  struct Case {
    const char* name;
    std::function<std::shared_ptr<image::Image>()> make;
    std::function<std::optional<Response>(const Recorded&)> hook;
    bool manifest_sent;
  };
  // A failed blob upload must stop the push before the manifest. The referrers update comes after
  // the manifest, so when it is refused the manifest has already been sent.
  const std::vector<Case> cases = {
      {"layer upload refused", plain, refuse("PATCH", "/blobs/uploads/"), false},
      // The configuration's PATCH is the one whose body is JSON with "rootfs".
      {"configuration upload refused", plain, refuse("PATCH", "\"rootfs\""), false},
      {"late configuration upload refused", streaming, refuse("PATCH", "\"rootfs\""), false},
      {"manifest refused", plain, refuse("PUT", "/manifests/"), true},
      {"referrers update refused", with_subject, refuse("GET", "/manifests/sha256-"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = FakeRegistry::Start();
    reg->Intercept(c.hook);
    auto img = c.make();
    auto written = Write(TagOf(reg->host() + "/team/app:v1"), *img, {FastRetries()});
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().Message().find("DENIED: denied"), std::string::npos) << written.error().Message();
    EXPECT_EQ(SentManifest(Pushed(*reg)), c.manifest_sent);
  }

  // The caller's context cancelled during the uploads.
  auto reg = FakeRegistry::Start();
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // Any PATCH cancels the caller's context. The push must report cancellation and send no
  // manifest.
  reg->Intercept([&, cancel = cancel](const Recorded& r) -> std::optional<Response> {
    if (r.method == "PATCH") cancel(platform::Error());
    return std::nullopt;
  });
  const TestImage img = MakeImage({.layers = {"one", "two", "three"}});
  auto cancelled = Write(TagOf(reg->host() + "/team/app:v1"), *img.image, {WithContext(ctx), FastRetries()});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(platform::Is(cancelled.error(), platform::ErrCanceled)) << cancelled.error().Message();
  EXPECT_FALSE(SentManifest(Pushed(*reg)));
}

// Upload locations are the registry's and may carry signed credentials in
// their query: a failed upload names its URL with those values hidden.
TEST(WriteTest, ATransportFailureHidesTheUploadLocationsQuery) {
  auto reg = FakeRegistry::Start();
  // The layer's bytes cannot be read, so the upload fails in the transport after the registry has
  // handed out a location.
  const TestImage img = MakeImage({.layers = {"layer"}, .read_error = "disk gone"});
  auto written = Write(TagOf(reg->host() + "/team/app:v1"), *img.image, {FastRetries()});
  ASSERT_FALSE(written);
  const std::string message = written.error().Message();
  EXPECT_NE(message.find("/blobs/uploads/"), std::string::npos) << message;
  // The failure names the upload URL with the _state query value replaced by REDACTED, followed by
  // the read error.
  EXPECT_NE(message.find("?_state=REDACTED\": "), std::string::npos) << message;
  EXPECT_NE(message.find("disk gone"), std::string::npos) << message;
  EXPECT_EQ(message.find("_state=s"), std::string::npos) << message;
}

TEST(WriteTest, ManifestContentTypeIsTheTaggablesMediaType) {
  // A taggable that knows nothing but its bytes.
  class Bare final : public internal::Taggable {
   public:
    explicit Bare(std::string raw) : raw_(std::move(raw)) {}
    platform::Result<std::string> RawManifest() override { return raw_; }

   private:
    std::string raw_;
  };
  auto reg = FakeRegistry::Start();
  const name::Tag tag = TagOf(reg->host() + "/team/app:v1");
  // A writer built directly, so CommitManifest can be called without a whole push.
  const internal::Writer w(tag.Context(), http::Client(http::DefaultTransport()), nullptr, {}, DefaultRetryPredicate);
  const TestImage docker = MakeImage({.layers = {"x"}, .manifest_type = image::kDockerManifestV2,
                                      .config_type = image::kDockerConfig});
  const TestImage oci = MakeImage({.layers = {"x"}});
  // The images are wrapped as taggables. Bare has only its raw bytes and no media type.
  internal::ImageTaggable docker_taggable(*docker.image), oci_taggable(*oci.image);
  Bare bare(oci.manifest);
  struct Case {
    const char* name;
    internal::Taggable& taggable;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Docker image", docker_taggable, image::kDockerManifestV2},
      {"OCI image", oci_taggable, image::kOCIManifest},
      {"taggable without a media type", bare, image::kDockerManifestV2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reg->ClearRequests();
    ASSERT_TRUE(w.CommitManifest(platform::Context::Background(), c.taggable, tag));
    // Committing a manifest alone sends exactly one request: the PUT.
    ASSERT_EQ(reg->Requests().size(), 1u);
    EXPECT_EQ(reg->Requests()[0].content_type, c.want);
    EXPECT_EQ(reg->Requests()[0].body, *c.taggable.RawManifest());
  }
}

}  // namespace
}  // namespace quarrystack::remote

namespace quarrystack::remote {
namespace {

// The PATCH requests of the layer's upload (the configuration's bodies are
// JSON naming "rootfs").
std::vector<Recorded> LayerPatches(const FakeRegistry& reg) {
  // Bodies containing "rootfs" are taken to be the config's and are skipped.
  std::vector<Recorded> out;
  for (Recorded& r : reg.Requests()) {
    if (r.method == "PATCH" && r.body.find("rootfs") == std::string::npos) out.push_back(std::move(r));
  }
  return out;
}

// Deterministic lowercase letters, so a body can be matched against the blob and its place
// checked.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

TEST(WriteTest, BrokenUploadsGoOnFromTheRegistrysOffset) {
  const std::string blob = Pattern(10000);
  struct Case {
    const char* name;
    testsupport::fakeregistry::UploadRules rules;
    // The PATCHes of the layer: Content-Range and body length each.
    std::vector<std::pair<std::string, size_t>> patches;
    // Two sessions in the plain case: one for the layer and one for the config.
    size_t posts;  // upload sessions opened for the layer and configuration
  };
  // 4000 bytes kept: the streamed PATCH carries no range, and the resumed one sends 4000-9999,
  // 6000 bytes. Nothing kept: the whole blob again from byte 0. A status without Range: the
  // session is given up and a new one opened, so 3 POSTs and 1 DELETE.
  const std::vector<Case> cases = {
      {"a PATCH broken after 4000 bytes goes on from byte 4000",
       {.keep_and_fail_at = 4000}, {{"", 10000}, {"4000-9999", 6000}}, 2},
      {"a broken PATCH of which nothing was kept goes on from byte 0",
       {.keep_and_fail_at = 0}, {{"", 10000}, {"", 10000}}, 2},
      {"a status without Range starts the blob over",
       {.status_range = false, .keep_and_fail_at = 4000}, {{"", 10000}, {"", 10000}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = FakeRegistry::Start();
    reg->SetUploadRules(c.rules);
    const TestImage img = MakeImage({.layers = {blob}});
    auto updates = std::make_shared<UpdateRecorder>();
    auto written = Write(TagOf(reg->host() + "/team/app:v1"), *img.image, {FastRetries(), WithProgress(updates)});
    ASSERT_TRUE(written) << written.error().Message();
    ASSERT_TRUE(reg->Stored("/v2/team/app/blobs/" + DigestOf(blob)));
    EXPECT_EQ(reg->Stored("/v2/team/app/blobs/" + DigestOf(blob))->body, blob);
    std::vector<std::pair<std::string, size_t>> patches;
    for (const Recorded& r : LayerPatches(*reg)) patches.emplace_back(r.content_range, r.body.size());
    EXPECT_EQ(patches, c.patches);
    const std::vector<Recorded> rs = Pushed(*reg);
    EXPECT_EQ(Count(rs, "POST", "/blobs/uploads/"), c.posts);
    // Each case asks the upload's state exactly once, after the broken PATCH.
    EXPECT_EQ(Count(rs, "GET", "/blobs/uploads/"), 1u);
    // A session given up is cancelled.
    EXPECT_EQ(Count(rs, "DELETE", "/blobs/uploads/"), c.posts - 2);
    // No session is left open on the registry, including the abandoned one.
    EXPECT_TRUE(reg->OpenUploads().empty());
    // The progress ends at the total, each byte counted once.
    ASSERT_FALSE(updates->updates().empty());
    EXPECT_EQ(updates->updates().back().complete, updates->updates().back().total);
  }
}

TEST(WriteTest, ChunksFollowTheSettingTheMinimumAndTheRegistrysLimits) {
  const std::string blob = Pattern(10000);
  struct Case {
    const char* name;
    testsupport::fakeregistry::UploadRules rules;
    int64_t chunk;  // WithChunkSize; 0: none
    std::vector<std::string> ranges;  // of the accepted PATCHes of the layer
  };
  // The 3000-byte chunks give 3000, 3000, 3000 and 1000 bytes. A chunk size of 1000 is raised to
  // the 4096-byte minimum. With a 3000-byte limit, the refused 10000-byte body is halved to 5000,
  // still refused, then to 2500. With a minimum of 2800 the halving stops at 2800.
  const std::vector<Case> cases = {
      {"one streamed PATCH by default", {}, 0, {""}},
      {"a chunk size", {}, 3000, {"0-2999", "3000-5999", "6000-8999", "9000-9999"}},
      {"a chunk size below the registry's minimum is raised to it", {.chunk_min_length = 4096}, 1000,
       {"0-4095", "4096-8191", "8192-9999"}},
      {"413: halved chunks", {.max_body = 3000}, 0, {"0-2499", "2500-4999", "5000-7499", "7500-9999"}},
      {"413: never below the minimum", {.chunk_min_length = 2800, .max_body = 3000}, 0,
       {"0-2799", "2800-5599", "5600-8399", "8400-9999"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = FakeRegistry::Start();
    reg->SetUploadRules(c.rules);
    const TestImage img = MakeImage({.layers = {blob}});
    std::vector<Option> options = {FastRetries()};
    if (c.chunk > 0) options.push_back(WithChunkSize(c.chunk));
    auto written = Write(TagOf(reg->host() + "/team/app:v1"), *img.image, options);
    ASSERT_TRUE(written) << written.error().Message();
    EXPECT_EQ(reg->Stored("/v2/team/app/blobs/" + DigestOf(blob))->body, blob);
    std::vector<std::string> ranges;
    for (const Recorded& r : LayerPatches(*reg)) {
      // With a body limit, refused larger PATCHes are left out, so only the accepted chunks are
      // compared.
      if (r.body.size() <= 3000 || c.rules.max_body == 0) ranges.push_back(r.content_range);
    }
    EXPECT_EQ(ranges, c.ranges);
  }

  // A limit below the minimum cannot be met.
  auto reg = FakeRegistry::Start();
  // The minimum is above the largest accepted body, so no chunk size can satisfy both, and the
  // registry's SIZE_INVALID is reported.
  reg->SetUploadRules({.chunk_min_length = 4000, .max_body = 3000});
  const TestImage img = MakeImage({.layers = {blob}});
  auto written = Write(TagOf(reg->host() + "/team/app:v1"), *img.image, {FastRetries()});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().Message().find("SIZE_INVALID"), std::string::npos) << written.error().Message();

  // The environment's chunk size, and a size that is none.
  auto env_reg = FakeRegistry::Start();
  // The hook answers only the chunk-size variable and leaves every other variable unset.
  auto env = [](std::string value) {
    return WithGetenv([value](std::string_view name) -> std::optional<std::string> {
      if (name == kChunkSizeVariable) return value;
      return std::nullopt;
    });
  };
  // "4KiB" is read as 4096 bytes, giving the same chunks as a registry minimum of 4096.
  ASSERT_TRUE(Write(TagOf(env_reg->host() + "/team/app:v1"), *img.image, {FastRetries(), env("4KiB")}));
  std::vector<std::string> ranges;
  for (const Recorded& r : LayerPatches(*env_reg)) ranges.push_back(r.content_range);
  EXPECT_EQ(ranges, (std::vector<std::string>{"0-4095", "4096-8191", "8192-9999"}));
  // A space between number and unit is rejected, and the message names the variable and its value.
  auto bad = Write(TagOf(env_reg->host() + "/team/app:v2"), *img.image, {FastRetries(), env("4 KiB")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "PODWRIGHT_UPLOAD_CHUNK_SIZE: \"4 KiB\" is not a size such as \"8MiB\" or \"1048576\"");
}

TEST(WriteTest, RangeAnswersAndLostCommits) {
  const std::string blob = Pattern(10000);
  // A 416 to the second chunk: the registry's offset is read again and the
  // upload goes on from there.
  {
    auto reg = FakeRegistry::Start();
    auto refused = std::make_shared<std::atomic<bool>>(false);
    reg->Intercept([refused](const Recorded& r) -> std::optional<Response> {
      // Only the first PATCH of range 3000-5999 gets a 416. The exchange lets its resend through.
      if (r.method != "PATCH" || r.content_range != "3000-5999" || refused->exchange(true)) return std::nullopt;
      return Response{.status = 416};
    });
    const TestImage img = MakeImage({.layers = {blob}});
    ASSERT_TRUE(Write(TagOf(reg->host() + "/team/app:v1"), *img.image, {FastRetries(), WithChunkSize(3000)}));
    std::vector<std::string> ranges;
    for (const Recorded& r : LayerPatches(*reg)) ranges.push_back(r.content_range);
    // After the 416 the offset is read once again, and that same chunk is sent again before the
    // upload goes on.
    EXPECT_EQ(ranges, (std::vector<std::string>{"0-2999", "3000-5999", "3000-5999", "6000-8999", "9000-9999"}));
    EXPECT_EQ(Count(Pushed(*reg), "GET", "/blobs/uploads/"), 1u);
    EXPECT_EQ(reg->Stored("/v2/team/app/blobs/" + DigestOf(blob))->body, blob);
  }
  // A commit applied whose answer says the upload is unknown: the blob is
  // there, so the push goes on.
  {
    auto reg = FakeRegistry::Start();
    auto committed = std::make_shared<std::atomic<bool>>(false);
    FakeRegistry* raw = reg.get();
    // The first commit of the blob stores it directly, then answers as if the upload were unknown.
    // The push has to find the blob with a second HEAD and carry on to the manifest.
    reg->Intercept([&blob, committed, raw](const Recorded& r) -> std::optional<Response> {
      if (r.method != "PUT" || r.query.find(Escaped(DigestOf(blob))) == std::string::npos || committed->exchange(true)) {
        return std::nullopt;
      }
      raw->PutBlob("team/app", blob);
      return Response{.status = 404,
                      .body = R"({"errors":[{"code":"BLOB_UPLOAD_UNKNOWN","message":"blob upload unknown"}]})"};
    });
    const TestImage img = MakeImage({.layers = {blob}});
    auto written = Write(TagOf(reg->host() + "/team/app:v1"), *img.image, {FastRetries(), WithJobs(1)});
    ASSERT_TRUE(written) << written.error().Message();
    EXPECT_EQ(Count(Pushed(*reg), "HEAD", DigestOf(blob)), 2u);  // before the upload and after the answer
    EXPECT_TRUE(SentManifest(Pushed(*reg)));
  }
}

}  // namespace
}  // namespace quarrystack::remote
