/*
 * Checks the shared empty image: that it is the same object across calls, its exact serialised
 * configuration, a schema 2 manifest with an empty layer list, and the error text of a layer
 * lookup.
 */
#include "quarrystack/mutate/empty.h"

#include <gtest/gtest.h>

namespace quarrystack::mutate {
namespace {

TEST(EmptyImage, HasNoLayersAndAMinimalConfig) {
  auto& img = Image();
  EXPECT_EQ(img, Image());  // one value for the process
  auto layers = img->Layers();
  ASSERT_TRUE(layers) << layers.error().Message();
  EXPECT_TRUE(layers->empty());
  // The zero time and the null diff_ids come from a default ConfigFile, in which only rootfs.type
  // is set.
  EXPECT_EQ(*img->RawConfigFile(),
            R"({"architecture":"","created":"0001-01-01T00:00:00Z","os":"","rootfs":{"type":"layers","diff_ids":null},)"
            R"("config":{}})");
  auto m = img->Manifest();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->schema_version, 2);
  EXPECT_EQ(m->media_type, image::kDockerManifestV2);
  EXPECT_EQ(m->config.media_type, image::kDockerConfig);
  EXPECT_EQ(m->config.digest, *img->ConfigName());
  EXPECT_NE(img->RawManifest()->find(R"("layers":[])"), std::string::npos);

  image::Hash h = *image::NewHash("sha256:" + std::string(64, 'a'));
  auto l = img->LayerByDiffID(h);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "LayerByDiffID(sha256:" + std::string(64, 'a') + "): empty image");
}

}  // namespace
}  // namespace quarrystack::mutate
