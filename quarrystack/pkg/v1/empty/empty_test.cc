/*
 * Checks the empty image end to end: Image returns the same pointer on each call, it has no
 * layers, its raw configuration marshals to exactly the JSON shown, its manifest is Docker schema
 * 2 with a config digest equal to ConfigName and an empty layers array, and a diff ID lookup fails
 * with the empty-image message.
 */
#include "quarrystack/pkg/v1/empty/empty.h"

#include <gtest/gtest.h>

namespace quarrystack::v1::empty {
namespace {

TEST(EmptyImage, HasNoLayersAndAMinimalConfig) {
  auto& img = Image();
  EXPECT_EQ(img, Image());  // one value for the process
  auto layers = img->Layers();
  ASSERT_TRUE(layers) << layers.error().Message();
  EXPECT_TRUE(layers->empty());
  EXPECT_EQ(*img->RawConfigFile(),
            R"({"architecture":"","created":"0001-01-01T00:00:00Z","os":"","rootfs":{"type":"layers","diff_ids":null},)"
            R"("config":{}})");
  auto m = img->Manifest();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->SchemaVersion, 2);
  EXPECT_EQ(m->MediaType, types::DockerManifestV2);
  EXPECT_EQ(m->Config.MediaType, types::DockerConfig);
  EXPECT_EQ(m->Config.Digest, *img->ConfigName());
  EXPECT_NE(img->RawManifest()->find(R"("layers":[])"), std::string::npos);

  Hash h = *NewHash("sha256:" + std::string(64, 'a'));
  auto l = img->LayerByDiffID(h);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "LayerByDiffID(sha256:" + std::string(64, 'a') + "): empty image");
}

}  // namespace
}  // namespace quarrystack::v1::empty
