// Reading images from docker-registry, cross-checked with what skopeo, an
// independent client, reads from the same registry.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/io.h"
#include "quarrystack/image/hash.h"
#include "quarrystack/remote/remote.h"
#include "testsupport/baseimages/baseimages.h"
#include "testsupport/common/common.h"
#include "testsupport/common/peers.h"
#include "testsupport/images/images.h"
#include "testsupport/registry/registry.h"

namespace quarrystack::remote {
namespace {

namespace baseimages = testsupport::baseimages;
namespace io = platform::io;
using testsupport::RunProgram;
using testsupport::images::Sha256Of;

// Turns an opened stream into its whole content, or into an error text prefixed "open: " or "read:
// ". One string comparison then covers both success and the stage that failed. The stream is
// closed after the read whether or not the read succeeded.
std::string ReadAllOf(platform::Result<std::unique_ptr<io::ReadCloser>> rc) {
  if (!rc) return "open: " + rc.error().Message();
  auto bytes = io::ReadAll(**rc);
  (*rc)->Close().IgnoreError();
  return bytes ? *bytes : "read: " + bytes.error().Message();
}

// Pushes the base images in Docker format. Get, the image's config, and every layer's compressed
// and decompressed bytes must then agree byte for byte with what the peer client reads or copies
// from the same registry.
TEST(FetchPeerTest, WhatWeReadIsWhatSkopeoReads) {
  auto reg = testsupport::registry::Registry::Start();
  ASSERT_TRUE(reg) << reg.error().Message();
  // Docker media types: skopeo converts the built OCI documents on the way in.
  auto pushed = baseimages::Push(**reg, {.format = baseimages::Format::kDocker});
  ASSERT_TRUE(pushed) << pushed.error().Message();
  const std::string repo = (*reg)->host() + "/" + std::string(baseimages::kRepository);
  const std::string linux_image = "docker://" + repo + ":linux";

  auto ref = name::ParseReference(repo + ":linux");
  ASSERT_TRUE(ref) << ref.error().Message();
  auto desc = Get(**ref);
  ASSERT_TRUE(desc) << desc.error().Message();
  // The peer's raw manifest is the reference: the descriptor must hold exactly those bytes, and
  // its digest must be their SHA-256.
  const std::string raw = testsupport::Skopeo({"inspect", "--raw", "--tls-verify=false", linux_image});
  EXPECT_EQ(desc->manifest(), raw);
  EXPECT_EQ(desc->digest(), Sha256Of(raw));
  // The Docker push makes the registry serve the Docker schema 2 type, so Image() below takes the
  // image-manifest branch without a warning.
  EXPECT_EQ(desc->media_type(), image::kDockerManifestV2);

  auto img = desc->Image();
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(*(*img)->RawConfigFile(), testsupport::Skopeo({"inspect", "--config", "--raw", "--tls-verify=false", linux_image}));

  testsupport::TempDir layout;
  // The OCI layout copy stores each blob under blobs/sha256/<hex>. The loop reads those files as
  // the expected compressed bytes of each layer.
  testsupport::Skopeo({"copy", "--quiet", "--src-tls-verify=false", linux_image, "oci:" + layout.path() + ":linux"});
  auto layers = (*img)->Layers();
  ASSERT_TRUE(layers) << layers.error().Message();
  ASSERT_EQ(layers->size(), 2u);
  for (const auto& layer : *layers) {
    auto digest = layer->Digest();
    ASSERT_TRUE(digest) << digest.error().Message();
    SCOPED_TRACE(digest->String());
    EXPECT_EQ(ReadAllOf(layer->Compressed()), testsupport::ReadFile(layout.Join("blobs/sha256/" + digest->hex)));
    // The DiffID the configuration states is that of the decompressed blob.
    auto uncompressed = layer->Uncompressed();
    ASSERT_TRUE(uncompressed) << uncompressed.error().Message();
    // Hashes the decompressed stream. The hash part of the result must equal the DiffID the image
    // reports for that layer.
    auto computed = image::SHA256(**uncompressed);
    (*uncompressed)->Close().IgnoreError();
    ASSERT_TRUE(computed) << computed.error().Message();
    EXPECT_EQ(computed->first, *layer->DiffID());
  }

  // The manifest list: each platform's child is the one skopeo copies.
  auto multi = name::ParseReference(repo + ":multi");
  ASSERT_TRUE(multi);
  // For each OS, the child chosen through WithPlatform must be byte for byte the manifest that the
  // peer picks with the same OS and architecture overrides.
  for (const std::string os : {"linux", "windows"}) {
    SCOPED_TRACE(os);
    auto child = Image(**multi, {WithPlatform({.architecture = "amd64", .os = os})});
    ASSERT_TRUE(child) << child.error().Message();
    testsupport::TempDir copied;
    testsupport::Skopeo({"copy", "--quiet", "--override-os", os, "--override-arch", "amd64", "--src-tls-verify=false",
            "docker://" + repo + ":multi", "dir:" + copied.path()});
    EXPECT_EQ(*(*child)->RawManifest(), testsupport::ReadFile(copied.Join("manifest.json")));
  }
}

}  // namespace
}  // namespace quarrystack::remote
