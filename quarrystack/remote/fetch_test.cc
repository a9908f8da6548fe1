// Reading manifests, configurations and layers over the registry protocol,
// against an in-process registry for the exact protocol cases.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/io.h"
#include "platform/json/bind.h"
#include "quarrystack/image/media_type.h"
#include "quarrystack/logs/logs.h"
#include "quarrystack/partial/partial.h"
#include "quarrystack/remote/fetcher.h"
#include "quarrystack/remote/internal/remote_image.h"
#include "quarrystack/remote/mountable.h"
#include "quarrystack/remote/remote.h"
#include "quarrystack/remote/transport/error.h"
#include "quarrystack/verify/verify.h"
#include "testsupport/fakeregistry/fakeregistry.h"

namespace quarrystack::remote {
namespace {

namespace io = platform::io;
using testsupport::fakeregistry::DigestOf;
using testsupport::fakeregistry::FakeRegistry;
using testsupport::fakeregistry::PutImage;
using testsupport::fakeregistry::Response;
using testsupport::fakeregistry::ServedImage;

// Accept header expected from Get: both schema 1 types, both image types, then both index types.
// The tests compare the header as one string, so this order matters.
constexpr char kAllTypes[] =
    "application/vnd.docker.distribution.manifest.v1+json,application/vnd.docker.distribution.manifest.v1+prettyjws,"
    "application/vnd.docker.distribution.manifest.v2+json,application/vnd.oci.image.manifest.v1+json,"
    "application/vnd.docker.distribution.manifest.list.v2+json,application/vnd.oci.image.index.v1+json";
// Accept header expected when the reader can only take an image manifest.
constexpr char kImageTypes[] =
    "application/vnd.docker.distribution.manifest.v2+json,application/vnd.oci.image.manifest.v1+json";
// Accept header expected when the reader can only take an index. An index child fetched by digest
// asks instead for its record's media type alone.
constexpr char kIndexTypes[] =
    "application/vnd.docker.distribution.manifest.list.v2+json,application/vnd.oci.image.index.v1+json";

// Records a test failure on unparsable text. The dereference below still assumes the parse
// succeeded.
name::ReferencePtr Ref(const std::string& text) {
  auto r = name::ParseReference(text);
  EXPECT_TRUE(r) << r.error().Message();
  return *r;
}

// Builds a Fetcher with default options for the reference's repository. Tests use it to drive
// RemoteImage, RemoteIndex or blob calls directly, without going through Get.
std::shared_ptr<const Fetcher> FetcherFor(const name::Reference& ref) {
  auto o = MakeOptions(ref.Context(), {});
  EXPECT_TRUE(o) << o.error().Message();
  auto f = MakeFetcher(ref, *o);
  EXPECT_TRUE(f) << f.error().Message();
  return *f;
}

// Returns null on failure, so callers can ASSERT_NE before using the image.
std::shared_ptr<image::Image> ImageOf(const std::string& ref) {
  auto img = Image(*Ref(ref));
  EXPECT_TRUE(img) << img.error().Message();
  return img ? *img : nullptr;
}

// Same shape as the peer test's helper: the whole content, or "open: " or "read: " followed by the
// error.
std::string ReadStream(platform::Result<std::unique_ptr<io::ReadCloser>> rc) {
  if (!rc) return "open: " + rc.error().Message();
  auto bytes = io::ReadAll(**rc);
  (*rc)->Close().IgnoreError();
  return bytes ? *bytes : "read: " + bytes.error().Message();
}

// Renders a yes/no result as "true", "false" or the error text, so one EXPECT_EQ covers all three
// outcomes.
std::string Answer(const platform::Result<bool>& r) {
  if (!r) return r.error().Message();
  return *r ? "true" : "false";
}

// Gives "no error" on success, so tests can compare success and failure as plain strings.
template <class T>
std::string ErrorText(const platform::Result<T>& r) {
  return r ? std::string("no error") : r.error().Message();
}

// An index of the given children (records as they are), served as
// /v2/team/app/manifests/<tag>.
std::string PutIndex(FakeRegistry& reg, const std::string& tag, std::vector<image::Descriptor> children) {
  // Schema version 2 with the OCI index type. The children are written exactly as passed, so a
  // test can plant a wrong size or embedded data.
  image::IndexManifest index;
  index.schema_version = 2;
  index.media_type = image::kOCIIndex;
  index.manifests = std::move(children);
  std::string body = *platform::json::Marshal(index);
  reg.PutManifest("team/app", tag, body, image::kOCIIndex);
  return body;
}

// Makes a served image into an index child record: the OCI manifest type, the manifest's byte size
// and digest, and an optional platform. nullopt gives a child with no platform.
image::Descriptor ChildRecord(const ServedImage& s, std::optional<image::Platform> platform) {
  return {.media_type = image::kOCIManifest,
          .size = static_cast<int64_t>(s.manifest.size()),
          .digest = *image::NewHash(s.manifest_digest),
          .platform = std::move(platform)};
}

// Collects the warning log sink while it lives.
class WarningCapture {
 public:
  // Points the warning log at out_ for the capture's lifetime. The destructor sets the output to
  // null rather than restoring an earlier one.
  WarningCapture() { logs::Warn().SetOutput(&out_); }
  ~WarningCapture() { logs::Warn().SetOutput(nullptr); }
  std::string text() const { return out_.str(); }

 private:
  io::StringWriter out_;
};

// Each read path must send exactly one request to its own path, and that request's Accept header
// must list only the manifest types the path can read.
TEST(FetchTest, EachReadAcceptsItsOwnManifestTypes) {
  auto reg = FakeRegistry::Start();
  const ServedImage child = PutImage(*reg, "team/app", "v1");
  PutIndex(*reg, "idx", {ChildRecord(child, std::nullopt)});
  const std::string repo = reg->host() + "/team/app";

  struct Case {
    const char* name;
    // Returns "" on success and "failed" otherwise. The request log is cleared before each row, so
    // the count covers this read only.
    std::function<std::string()> read;  // gives an error text, or ""
    std::string path;
    std::string accept;
  };
  const std::vector<Case> cases = {
      {"Get", [&] { return Get(*Ref(repo + ":v1")) ? "" : "failed"; }, "/v2/team/app/manifests/v1", kAllTypes},
      {"RawManifest of an image",
       [&] {
         // No record and no manifest bytes are given, so RawManifest must fetch by the reference's
         // tag. That fetch is the one request checked.
         internal::RemoteImage img(FetcherFor(*Ref(repo + ":v1")), std::nullopt, "", std::nullopt);
         return ErrorText(img.RawManifest()) == "no error" ? "" : "failed";
       },
       "/v2/team/app/manifests/v1", kImageTypes},
      {"RawManifest of an index",
       [&] {
         internal::RemoteIndex index(FetcherFor(*Ref(repo + ":idx")), std::nullopt, "", std::nullopt);
         return ErrorText(index.RawManifest()) == "no error" ? "" : "failed";
       },
       "/v2/team/app/manifests/idx", kIndexTypes},
      {"an index child, by digest",
       [&] { return ImageOf(repo + ":idx") ? "" : "failed"; },
       "/v2/team/app/manifests/" + child.manifest_digest, image::kOCIManifest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reg->ClearRequests();
    EXPECT_EQ(c.read(), "");
    auto got = reg->RequestsFor(c.path);
    // A second request to the path would mean a duplicate fetch or a retry.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].accept, c.accept);
  }
}

// Get takes the manifest digest from the content bytes, except for signed schema 1, where a
// parsable Docker-Content-Digest header wins. The Content-Type is always kept verbatim. Image() of
// either schema 1 type fails with Schema1Error.
TEST(FetchTest, ManifestDigestComesFromTheContentExceptForSignedSchema1) {
  auto reg = FakeRegistry::Start();
  const std::string body = R"({"schemaVersion":1,"name":"team/app","tag":"v1","fsLayers":[]})";
  // The header names the digest of other bytes. A row that wants header_digest therefore proves
  // the header was used rather than the body's hash.
  const std::string header_digest = DigestOf("the signed payload");
  struct Case {
    const char* name;
    std::string content_type;
    std::string header;
    std::string want_digest;
  };
  // The unparsable-header row shows that the signed type falls back to hashing the body instead of
  // failing.
  const std::vector<Case> cases = {
      {"signed schema 1: the header", image::kDockerManifestV1Signed, header_digest, header_digest},
      {"signed schema 1, header unparsable", image::kDockerManifestV1Signed, "sha256:nothex", DigestOf(body)},
      {"unsigned schema 1", image::kDockerManifestV1, header_digest, DigestOf(body)},
      {"schema 2 by tag: header never compared", image::kDockerManifestV2, header_digest, DigestOf(body)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reg->Set(
        "/v2/team/app/manifests/v1",
        Response{.body = body, .headers = {{"Content-Type", c.content_type}, {"Docker-Content-Digest", c.header}}});
    auto d = Get(*Ref(reg->host() + "/team/app:v1"));
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->digest().String(), c.want_digest);
    EXPECT_EQ(d->media_type(), c.content_type);
    EXPECT_EQ(d->size(), static_cast<int64_t>(body.size()));
    // Only the schema 1 rows go on to Image(), which must refuse them.
    if (c.content_type == image::kDockerManifestV2) continue;

    auto img = d->Image();
    ASSERT_FALSE(img);
    // The media type appears quoted in the message, followed by the issue link constant.
    EXPECT_EQ(img.error().Message(),
              "unsupported MediaType: \"" + c.content_type + "\", see " + std::string(kSchema1IssueUrl));
    // The typed error is reachable through platform::As, so callers can branch on it without
    // parsing the message.
    const auto* schema1 = platform::As<Schema1Error>(img.error());
    ASSERT_NE(schema1, nullptr);
    EXPECT_EQ(schema1->schema(), c.content_type);
  }
}

// A pull by digest whose served bytes hash differently fails, naming both digests and the
// reference. The same bytes under their real digest succeed.
TEST(FetchTest, PullingByDigestRejectsOtherBytes) {
  auto reg = FakeRegistry::Start();
  const ServedImage img = PutImage(*reg, "team/app", "v1");
  const std::string wanted = DigestOf("the manifest that was asked for");
  // Serves the real manifest under the digest of other text, so the content's hash can never equal
  // the requested one.
  reg->PutManifest("team/app", wanted, img.manifest, image::kOCIManifest);
  const std::string ref = reg->host() + "/team/app@" + wanted;

  auto d = Get(*Ref(ref));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "manifest digest: \"" + img.manifest_digest +
                                     "\" does not match requested digest: \"" + wanted + "\" for \"" + ref + "\"");

  auto right = Get(*Ref(reg->host() + "/team/app@" + img.manifest_digest));
  ASSERT_TRUE(right) << right.error().Message();
  EXPECT_EQ(right->manifest(), img.manifest);
}

// An empty Content-Type is kept as "" on the descriptor. Image() then warns with the empty type
// and reads the bytes as a Docker schema 2 image.
TEST(FetchTest, MissingContentTypeIsReadAsDockerImageAfterAWarning) {
  auto reg = FakeRegistry::Start();
  const ServedImage served = PutImage(*reg, "team/app", "v1");
  reg->PutManifest("team/app", "v1", served.manifest, "");

  auto d = Get(*Ref(reg->host() + "/team/app:v1"));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->media_type(), "");

  WarningCapture warnings;
  auto img = d->Image();
  ASSERT_TRUE(img) << img.error().Message();
  // The logger ends the message with a newline, so the empty type leaves the colon and a space
  // directly before that newline.
  EXPECT_EQ(warnings.text(), "Unexpected media type for Image(): \n");
  // The image reports Docker schema 2 as its media type when the descriptor's type is empty.
  EXPECT_EQ(*(*img)->MediaType(), image::kDockerManifestV2);
  EXPECT_EQ(*(*img)->RawConfigFile(), served.config);
}

// FetchBlob compares the response's Content-Length with the expected size before handing back a
// stream. An equal size or kSizeUnknown passes. Any other size fails at once, naming both numbers,
// for sizes both below and above the real one.
TEST(FetchTest, FetchBlobChecksContentLengthBeforeReading) {
  auto reg = FakeRegistry::Start();
  const std::string blob = "12345";
  const image::Hash digest = *image::NewHash(reg->PutBlob("team/app", blob));
  auto f = FetcherFor(*Ref(reg->host() + "/team/app:v1"));
  const std::string url = "http://" + reg->host() + "/v2/team/app/blobs/" + digest.String();

  struct Case {
    int64_t size;
    std::string want;  // the bytes, or the error of FetchBlob itself
  };
  const std::vector<Case> cases = {
      {5, blob},
      {verify::kSizeUnknown, blob},
      {3, "GET " + url + ": Content-Length header 5 does not match expected size 3"},
      {6, "GET " + url + ": Content-Length header 5 does not match expected size 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // A failed FetchBlob yields its own error text. A successful one is read whole, so each row
    // expects either the blob or that error.
    auto rc = f->FetchBlob(platform::Context::Background(), c.size, digest);
    EXPECT_EQ(rc ? ReadStream(std::move(rc)) : rc.error().Message(), c.want);
  }
}

// BlobExists answers true for 200 and false for 404. Any other status, here 401, is an error
// rather than false: a RegistryError whose message notes that HEAD responses carry no body.
TEST(FetchTest, BlobExistsAnswersFor200And404Only) {
  auto reg = FakeRegistry::Start();
  auto f = FetcherFor(*Ref(reg->host() + "/team/app:v1"));
  const image::Hash present = *image::NewHash(reg->PutBlob("team/app", "here"));
  const image::Hash absent = *image::NewHash(DigestOf("not here"));
  const image::Hash locked = *image::NewHash(DigestOf("locked"));
  reg->Set("/v2/team/app/blobs/" + locked.String(), Response{.status = 401});

  EXPECT_EQ(Answer(f->BlobExists(present)), "true");
  EXPECT_EQ(Answer(f->BlobExists(absent)), "false");
  auto denied = f->BlobExists(locked);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "HEAD http://" + reg->host() + "/v2/team/app/blobs/" + locked.String() +
                                          ": unexpected status code 401 Unauthorized (HEAD responses have no body, "
                                          "use GET for details)");
  ASSERT_NE(platform::As<transport::RegistryError>(denied.error()), nullptr);
}

// A layer's digest, DiffID, size and descriptor come from the manifest and config alone. The blob
// path sees no request until Exists sends a HEAD and Compressed sends a GET, in that order.
TEST(FetchTest, LayersKnowDigestDiffIdAndDescriptorWithoutReadingTheirBlobs) {
  auto reg = FakeRegistry::Start();
  const ServedImage served = PutImage(*reg, "team/app", "v1");
  const std::string ref = reg->host() + "/team/app:v1";
  auto img = ImageOf(ref);
  ASSERT_NE(img, nullptr);
  auto layers = img->Layers();
  ASSERT_TRUE(layers) << layers.error().Message();
  ASSERT_EQ(layers->size(), 1u);
  image::Layer& layer = *(*layers)[0];

  EXPECT_EQ(layer.Digest()->String(), served.layer_digest);
  EXPECT_EQ(layer.DiffID()->String(), served.diff_id);
  EXPECT_EQ(*layer.Size(), static_cast<int64_t>(served.layer.size()));
  auto desc = partial::Descriptor(layer);
  ASSERT_TRUE(desc) << desc.error().Message();
  EXPECT_EQ(desc->media_type, image::kOCIGzipLayer);
  EXPECT_EQ(desc->digest.String(), served.layer_digest);
  // Layers of a pulled image are MountableLayers carrying the reference they were pulled through,
  // here the tag reference itself.
  const auto* mountable = dynamic_cast<MountableLayer*>(&layer);
  ASSERT_NE(mountable, nullptr);
  EXPECT_EQ(mountable->reference().String(), ref);
  const std::string blob_path = "/v2/team/app/blobs/" + served.layer_digest;
  // Checked after all the descriptor facts were read: none of them touched the blob.
  EXPECT_TRUE(reg->RequestsFor(blob_path).empty());

  EXPECT_EQ(Answer(partial::Exists(layer)), "true");
  EXPECT_EQ(ReadStream(layer.Compressed()), served.layer);
  auto requests = reg->RequestsFor(blob_path);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[1].method, "GET");
}

// A layer with URLs is tried at the registry first, then at each URL in order. The reported error
// is the last URL's. A URL that serves altered bytes opens fine and fails only on read, with the
// checksum error.
TEST(FetchTest, ForeignUrlsAreTriedInOrderAfterTheRegistry) {
  auto reg = FakeRegistry::Start();
  const ServedImage served =
      PutImage(*reg, "team/app", "v1", {.layer_urls = {reg->Url("/foreign/a"), reg->Url("/foreign/b")}});
  const std::string blob_path = "/v2/team/app/blobs/" + served.layer_digest;
  reg->Set("/foreign/a", Response{.status = 403});
  reg->Set("/foreign/b", Response{.status = 410, .body = "gone"});
  auto img = ImageOf(reg->host() + "/team/app:v1");
  ASSERT_NE(img, nullptr);
  auto layer = img->LayerByDigest(*image::NewHash(served.layer_digest));
  ASSERT_TRUE(layer) << layer.error().Message();

  reg->ClearRequests();
  auto failed = (*layer)->Compressed();
  ASSERT_FALSE(failed);
  // Only the last failure is reported; the 403 from the first URL does not appear in the message.
  EXPECT_EQ(failed.error().Message(), "GET " + reg->Url("/foreign/b") + ": unexpected status code 410 Gone: gone");
  std::vector<std::string> paths;
  for (const auto& r : reg->Requests()) paths.push_back(r.path);
  // The registry's own blob path comes before the URLs, and the URLs are tried in their listed
  // order.
  EXPECT_EQ(paths, (std::vector<std::string>{blob_path, "/foreign/a", "/foreign/b"}));

  reg->Set("/foreign/b", Response{.body = served.layer});
  EXPECT_EQ(ReadStream((*layer)->Compressed()), served.layer);
  std::string tampered = served.layer;
  // Flipping the low bit of the last byte keeps the length, so the size check passes and only the
  // digest check catches the change after the whole body is read.
  tampered.back() ^= 1;
  reg->Set("/foreign/b", Response{.body = tampered});
  EXPECT_EQ(ReadStream((*layer)->Compressed()), "read: error verifying sha256 checksum after reading " +
                                                    std::to_string(served.layer.size()) + " bytes; got \"" +
                                                    DigestOf(tampered) + "\", want \"" + served.layer_digest + "\"");
}

TEST(FetchTest, AnUnparsableForeignUrlFailsBeforeAnyRequest) {
  auto reg = FakeRegistry::Start();
  const ServedImage served = PutImage(*reg, "team/app", "v1", {.layer_urls = {reg->Url("/ok"), "http://[::1"}});
  auto img = ImageOf(reg->host() + "/team/app:v1");
  ASSERT_NE(img, nullptr);
  auto layer = img->LayerByDigest(*image::NewHash(served.layer_digest));
  ASSERT_TRUE(layer) << layer.error().Message();
  reg->ClearRequests();
  EXPECT_FALSE((*layer)->Compressed());
  EXPECT_TRUE(reg->Requests().empty());
}

// A config read that fails verification is not kept, so the next call fetches again. Once a read
// succeeds, later calls reuse it: three calls make two requests in total.
TEST(FetchTest, AFailedConfigurationIsFetchedAgainAndASuccessIsKept) {
  auto reg = FakeRegistry::Start();
  const ServedImage served = PutImage(*reg, "team/app", "v1");
  const std::string config_path = "/v2/team/app/blobs/" + served.config_digest;
  std::string tampered = served.config;
  // Replacing the last byte keeps the length, so the failure comes from the digest check and
  // surfaces as a verify::Error.
  tampered.back() = ' ';
  reg->Set(config_path, Response{.body = tampered});
  auto img = ImageOf(reg->host() + "/team/app:v1");
  ASSERT_NE(img, nullptr);

  auto bad = img->RawConfigFile();
  ASSERT_FALSE(bad);
  ASSERT_NE(platform::As<verify::Error>(bad.error()), nullptr) << bad.error().Message();

  reg->Set(config_path, Response{.body = served.config});
  EXPECT_EQ(ErrorText(img->RawConfigFile()), "no error");
  EXPECT_EQ(*img->RawConfigFile(), served.config);
  EXPECT_EQ(reg->RequestsFor(config_path).size(), 2u);
}

// Six threads ask for the config at once while the registry holds its answer for 100 ms. All six
// get the right bytes and the registry sees one request, so concurrent first readers share a
// single download.
TEST(FetchTest, ConcurrentFirstReadersShareOneConfigurationDownload) {
  auto reg = FakeRegistry::Start();
  const ServedImage served = PutImage(*reg, "team/app", "v1");
  const std::string config_path = "/v2/team/app/blobs/" + served.config_digest;
  reg->Handle(config_path, [&] {
    // The delay keeps the first download in flight while the other readers arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Response{.body = served.config};
  });
  auto img = ImageOf(reg->host() + "/team/app:v1");
  ASSERT_NE(img, nullptr);

  constexpr int kReaders = 6;
  std::atomic<int> right{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      auto got = img->RawConfigFile();
      if (got && *got == served.config) ++right;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(right.load(), kReaders);
  EXPECT_EQ(reg->RequestsFor(config_path).size(), 1u);
}

// A manifest over kMaxManifestBytes is refused whether or not its length is announced, and the
// message gives the limit of 4194304 bytes. A config whose manifest record states more than
// kMaxConfigBytes is refused without any request.
TEST(FetchTest, DocumentsReadWholeAreCapped) {
  auto reg = FakeRegistry::Start();
  // One byte over the limit: the smallest body that must fail.
  const std::string big(static_cast<size_t>(kMaxManifestBytes) + 1, ' ');
  const std::string manifest_url = "http://" + reg->host() + "/v2/team/app/manifests/big";
  const std::string too_big = "GET " + manifest_url + ": manifest exceeds the limit of 4194304 bytes";
  // With chunked set, no Content-Length is sent, so the cap must hold while reading and not only
  // from the header.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "no Content-Length" : "Content-Length");
    reg->Set("/v2/team/app/manifests/big",
             Response{.body = big, .headers = {{"Content-Type", image::kOCIManifest}}, .chunked = chunked});
    EXPECT_EQ(ErrorText(Get(*Ref(reg->host() + "/team/app:big"))), too_big);
  }

  // A configuration announced beyond its limit is not even asked for.
  image::Manifest m;
  m.schema_version = 2;
  m.media_type = image::kOCIManifest;
  // The digest names bytes that are never served. Since no request may be made, the config body
  // never matters.
  m.config = {.media_type = image::kOCIConfig, .size = kMaxConfigBytes + 1, .digest = *image::NewHash(DigestOf("x"))};
  m.layers.emplace();
  reg->PutManifest("team/app", "huge-config", *platform::json::Marshal(m), image::kOCIManifest);
  auto img = ImageOf(reg->host() + "/team/app:huge-config");
  ASSERT_NE(img, nullptr);
  // The size comes from the manifest record: 67108865 is kMaxConfigBytes + 1.
  EXPECT_EQ(ErrorText(img->RawConfigFile()),
            "configuration blob of 67108865 bytes exceeds the limit of 67108864 bytes");
  EXPECT_TRUE(reg->RequestsFor("/v2/team/app/blobs/" + DigestOf("x")).empty());
}

// Without a platform option, the child recorded with no platform is returned. An OS version that
// is asked for must match exactly, while an unasked one matches any. A miss names the wanted
// platform's text and the index reference.
TEST(FetchTest, IndexChildIsChosenByPlatform) {
  auto reg = FakeRegistry::Start();
  const ServedImage first = PutImage(*reg, "team/app", "first");
  const ServedImage windows = PutImage(*reg, "team/app", "windows", {.os = "windows"});
  const image::Platform win{.architecture = "amd64", .os = "windows", .os_version = "10.0.17763.1234"};
  PutIndex(*reg, "idx", {ChildRecord(first, std::nullopt), ChildRecord(windows, win)});
  const std::string ref = reg->host() + "/team/app:idx";

  struct Case {
    const char* name;
    std::vector<Option> options;
    std::string want;  // the chosen manifest, or the error
  };
  // The "no OS" row renders its wanted platform as empty text, which leaves two spaces in the
  // message.
  const std::vector<Case> cases = {
      {"default platform: the child without one", {}, first.manifest},
      {"windows, any version", {WithPlatform({.architecture = "amd64", .os = "windows"})}, windows.manifest},
      {"windows, that version",
       {WithPlatform({.architecture = "amd64", .os = "windows", .os_version = "10.0.17763.1234"})},
       windows.manifest},
      {"windows, another version",
       {WithPlatform({.architecture = "amd64", .os = "windows", .os_version = "10.0.1"})},
       "no child with platform windows/amd64:10.0.1 in index " + ref},
      {"no OS", {WithPlatform({.architecture = "arm64"})}, "no child with platform  in index " + ref},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = Image(*Ref(ref), c.options);
    // Compares either the chosen child's raw manifest or the error text, so both outcomes fit the
    // one want column.
    EXPECT_EQ(img ? *(*img)->RawManifest() : img.error().Message(), c.want);
  }
}

// A child record that carries its manifest bytes in data is used without fetching by digest. The
// embedded bytes are checked against the record's size, so a record one byte too large fails with
// a Size verification error.
TEST(FetchTest, EmbeddedChildManifestIsCheckedNotFetched) {
  auto reg = FakeRegistry::Start();
  const ServedImage child = PutImage(*reg, "team/app", "child");
  image::Descriptor record = ChildRecord(child, std::nullopt);
  record.data.assign(child.manifest.begin(), child.manifest.end());
  PutIndex(*reg, "idx", {record});
  reg->ClearRequests();

  auto img = ImageOf(reg->host() + "/team/app:idx");
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(*img->RawManifest(), child.manifest);
  EXPECT_TRUE(reg->RequestsFor("/v2/team/app/manifests/" + child.manifest_digest).empty());

  // Only the stated size changes; the embedded bytes and digest stay the same, so the size check
  // alone fails.
  record.size += 1;
  PutIndex(*reg, "bad", {record});
  EXPECT_EQ(ErrorText(Image(*Ref(reg->host() + "/team/app:bad"))),
            "error verifying Size; got " + std::to_string(child.manifest.size()) + ", want " +
                std::to_string(child.manifest.size() + 1));
}

// Architecture and OS compare exactly, case included. An empty required OS version or variant
// matches any. Required features and OS features must all appear in the given lists, order and
// repeats aside. Two empty platforms match.
TEST(PlatformTest, MatchesPlatform) {
  const image::Platform linux_amd64{.architecture = "amd64", .os = "linux"};
  const image::Platform win{.architecture = "amd64", .os = "windows", .os_version = "10.0.17763.1234"};
  struct Case {
    const char* name;
    image::Platform given;
    image::Platform required;
    bool want;
  };
  const std::vector<Case> cases = {
      {"same", linux_amd64, linux_amd64, true},
      {"OS differs", linux_amd64, {.architecture = "amd64", .os = "windows"}, false},
      {"case matters", linux_amd64, {.architecture = "amd64", .os = "Linux"}, false},
      {"architecture differs", linux_amd64, {.architecture = "arm64", .os = "linux"}, false},
      {"any OS version", win, {.architecture = "amd64", .os = "windows"}, true},
      {"that OS version", win, win, true},
      {"another OS version", win, {.architecture = "amd64", .os = "windows", .os_version = "10.0.1"}, false},
      {"wanted variant, child without", linux_amd64, {.architecture = "amd64", .os = "linux", .variant = "v2"}, false},
      {"child variant, none wanted", {.architecture = "amd64", .os = "linux", .variant = "v2"}, linux_amd64, true},
      {"OS feature among others",
       {.architecture = "amd64", .os = "windows", .os_features = {"a", "win32k"}},
       {.architecture = "amd64", .os = "windows", .os_features = {"win32k"}},
       true},
      {"OS feature, child has none",
       {.architecture = "amd64", .os = "windows"},
       {.architecture = "amd64", .os = "windows", .os_features = {"win32k"}},
       false},
      {"features repeated and reordered",
       {.architecture = "amd64", .os = "linux", .features = {"b", "a"}},
       {.architecture = "amd64", .os = "linux", .features = {"a", "b", "a"}},
       true},
      {"missing feature",
       {.architecture = "amd64", .os = "linux", .features = {"a"}},
       {.architecture = "amd64", .os = "linux", .features = {"a", "c"}},
       false},
      {"both empty", {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchesPlatform(c.given, c.required), c.want);
  }
}

TEST(FallbackTagTest, ReplacesTheFirstColonOfTheDigest) {
  const std::string hex(64, 'a');
  // The port's colon lies in the registry part, outside the digest text, so FallbackTag leaves it
  // alone.
  auto digest = name::NewDigest("reg:5000/team/app@sha256:" + hex);
  ASSERT_TRUE(digest) << digest.error().Message();
  const name::Tag tag = FallbackTag(*digest);
  EXPECT_EQ(tag.TagStr(), "sha256-" + hex);
  // The tag stays in the digest's registry and repository; only the colon between algorithm and
  // hex became a dash.
  EXPECT_EQ(tag.Name(), "reg:5000/team/app:sha256-" + hex);
}

}  // namespace
}  // namespace quarrystack::remote
