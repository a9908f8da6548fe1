// Pushing images to docker-registry, read back with skopeo, an independent
// client; the registry's access log shows which requests a push made.

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "platform/http/url.h"
#include "quarrystack/authn/authn.h"
#include "quarrystack/mutate/mutate.h"
#include "quarrystack/remote/remote.h"
#include "quarrystack/remote/write.h"
#include "testsupport/baseimages/baseimages.h"
#include "testsupport/common/common.h"
#include "testsupport/common/peers.h"
#include "testsupport/images/images.h"
#include "testsupport/registry/registry.h"
#include "testsupport/tokenservice/tokenservice.h"

namespace quarrystack::remote {
namespace {

namespace baseimages = testsupport::baseimages;
using testsupport::registry::LoggedRequest;

// Records a non-fatal test failure on a bad tag text and returns a default Tag, so the caller's
// own checks fail later instead of the test aborting here.
name::Tag PeerTag(const std::string& text) {
  auto t = name::NewTag(text);
  EXPECT_TRUE(t) << t.error().Message();
  return t ? *t : name::Tag();
}

// The base image of the registry with one random layer appended.
std::shared_ptr<image::Image> AppendedBase(const std::string& host, const std::vector<Option>& options = {}) {
  // Reads the base from the same registry, so the pushed image's base layers can be mounted
  // instead of uploaded.
  auto base = Image(PeerTag(host + "/" + std::string(baseimages::kRepository) + ":linux"), options);
  EXPECT_TRUE(base) << base.error().Message();
  if (!base) return nullptr;
  auto img = mutate::AppendLayers(*base, {testsupport::images::RandomLayer(20000, 3)});
  EXPECT_TRUE(img) << img.error().Message();
  return img ? *img : nullptr;
}

// "METHOD uri" of the logged requests from index `from` on, ping left out.
std::vector<std::string> Since(const std::vector<LoggedRequest>& log, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < log.size(); ++i) {
    // Skipping "/v2/" drops the ping, so the lists compared below hold only the push's own
    // requests.
    if (log[i].uri != "/v2/") out.push_back(log[i].method + " " + log[i].uri);
  }
  return out;
}

TEST(WritePeerTest, PushedImagesReadBackAndBlobsAreNotSentTwice) {
  auto reg = testsupport::registry::Registry::Start();
  ASSERT_TRUE(reg) << reg.error().Message();
  ASSERT_TRUE(baseimages::Push(**reg, {.tags = {std::string(baseimages::kLinuxTag)}}));
  const std::string host = (*reg)->host();
  auto img = AppendedBase(host);
  ASSERT_NE(img, nullptr);

  // Requests from the base push and from reading the base come before this index.
  const size_t before = (*reg)->Requests().size();
  ASSERT_TRUE(Write(PeerTag(host + "/team/app:v1"), *img));
  const std::string dest = "docker://" + host + "/team/app:v1";
  // The manifest read back by an independent client must be byte for byte the one the image
  // computed.
  EXPECT_EQ(testsupport::Skopeo({"inspect", "--raw", "--tls-verify=false", dest}), *img->RawManifest());
  testsupport::TempDir layout;  // skopeo checks every blob against its digest
  testsupport::Skopeo({"copy", "--quiet", "--src-tls-verify=false", dest, "oci:" + layout.path() + ":v1"});

  // The base's two layers are mounted from the base repository; only the
  // new layer and the new configuration are sent (POST, PATCH, PUT).
  auto manifest = img->Manifest();
  ASSERT_TRUE(manifest) << manifest.error().Message();
  const std::vector<LoggedRequest> log = (*reg)->Requests();
  std::map<std::string, int> mounts;
  for (size_t i = before; i < log.size(); ++i) {
    // Keyed by URI, so each mount POST is kept once, with its last status.
    if (log[i].method == "POST" && log[i].uri.find("&mount=") != std::string::npos) mounts[log[i].uri] = log[i].status;
  }
  for (const image::Hash& blob : {manifest->layers->at(0).digest, manifest->layers->at(1).digest}) {
    const std::string uri = "/v2/team/app/blobs/uploads/?from=vantorel%2Fquorvane-base&mount=" +
                            platform::http::QueryEscape(blob.String()) + "&origin=" +
                            platform::http::QueryEscape(host);
    // operator[] inserts 0 for a URI that was never requested; that fails here and also grows the
    // map past two.
    EXPECT_EQ(mounts[uri], 201) << uri;
  }
  // Exactly two mounts: the new layer is not mounted from anywhere.
  EXPECT_EQ(mounts.size(), 2u);
  const auto pushed = Since(log, before);
  // Two PATCHes, one each for the new layer and the new configuration; mounted blobs send none.
  EXPECT_EQ(std::count_if(pushed.begin(), pushed.end(), [](const std::string& r) { return r.starts_with("PATCH "); }), 2);

  // The same image again: one HEAD per blob, then the manifest.
  const size_t second = (*reg)->Requests().size();
  // Same tag and same image object, so the manifest and digests are identical.
  ASSERT_TRUE(Write(PeerTag(host + "/team/app:v1"), *img));
  std::vector<std::string> again = Since((*reg)->Requests(), second);
  // Both sides are sorted because the HEADs come from concurrent workers in no fixed order.
  std::sort(again.begin(), again.end());
  std::vector<std::string> want = {"PUT /v2/team/app/manifests/v1"};
  for (const image::Descriptor& d : *manifest->layers) want.push_back("HEAD /v2/team/app/blobs/" + d.digest.String());
  want.push_back("HEAD /v2/team/app/blobs/" + manifest->config.digest.String());
  std::sort(want.begin(), want.end());
  // Nothing is uploaded or mounted on the second push, because every blob is already in the
  // repository.
  EXPECT_EQ(again, want);
}

TEST(WritePeerTest, TokenAllowsPullingFromTheRepositoryMountedFrom) {
  auto tokens = testsupport::tokenservice::TokenService::Start({.users = {{"me", {.password = "secret"}}}});
  ASSERT_TRUE(tokens) << tokens.error().Message();
  auto reg = testsupport::registry::Registry::Start({.token_auth = (*tokens)->RegistryAuth()});
  ASSERT_TRUE(reg) << reg.error().Message();
  ASSERT_TRUE(baseimages::Push(**reg, {.tags = {std::string(baseimages::kLinuxTag)}, .username = "me", .password = "secret"}));
  const std::vector<Option> me = {WithAuth(authn::FromConfig({.username = "me", .password = "secret"}))};
  auto img = AppendedBase((*reg)->host(), me);
  ASSERT_NE(img, nullptr);

  (*tokens)->ClearRequests();
  const size_t before = (*reg)->Requests().size();
  ASSERT_TRUE(Write(PeerTag((*reg)->host() + "/team/app:v1"), *img, me));
  const auto requests = (*tokens)->Requests();
  ASSERT_FALSE(requests.empty());
  // The one token names the target with push,pull and the mount source with pull, so the mounts
  // are authorised without a second fetch.
  EXPECT_EQ(requests[0].scopes,
            (std::vector<std::string>{"repository:team/app:push,pull", "repository:vantorel/quorvane-base:pull"}));
  EXPECT_EQ(requests.size(), 1u) << "the first token covered the whole push";
  int mounted = 0;
  // The bool adds 1 per mount request; ping entries are already dropped by Since.
  for (const std::string& r : Since((*reg)->Requests(), before)) mounted += r.find("&mount=") != std::string::npos;
  EXPECT_EQ(mounted, 2);
  // Checks the whole log, not just this push, for any mount POST not answered 201.
  for (const LoggedRequest& r : (*reg)->Requests()) {
    if (r.method == "POST" && r.uri.find("&mount=") != std::string::npos) {
      EXPECT_EQ(r.status, 201) << r.uri;
    }
  }
}

}  // namespace
}  // namespace quarrystack::remote
