/*
 * Checks the four media-type predicates against a table of each known type's expected answers,
 * plus two near-miss texts that show comparison is exact and not case- or whitespace-tolerant.
 */
#include "quarrystack/image/media_type.h"

#include <gtest/gtest.h>

namespace quarrystack::image {
namespace {

TEST(TypesTest, Predicates) {
  struct Case {
    MediaType m;
    bool distributable, image, index, config;
  };
  // Only the three non-distributable or foreign layer types expect false for IsDistributable;
  // every other text, including the near misses, counts as distributable.
  const Case cases[] = {
      {kOCIManifest, true, true, false, false},
      {kDockerManifestV2, true, true, false, false},
      {kDockerManifestV1, true, false, false, false},
      {kDockerManifestV1Signed, true, false, false, false},
      {kOCIIndex, true, false, true, false},
      {kDockerManifestListV2, true, false, true, false},
      {kOCIConfig, true, false, false, true},
      {kDockerConfig, true, false, false, true},
      {kOCIGzipLayer, true, false, false, false},
      {kOCINondistributableLayer, false, false, false, false},
      {kOCINondistributableGzipLayer, false, false, false, false},
      {kDockerForeignGzipLayer, false, false, false, false},
      // Comparison is exact.
      {"Application/vnd.oci.image.manifest.v1+json", true, false, false, false},
      {std::string(kOCIConfig) + " ", true, false, false, false},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE tags every failing expectation with the media type, so a mismatch names its
    // row.
    SCOPED_TRACE(c.m);
    EXPECT_EQ(IsDistributable(c.m), c.distributable);
    EXPECT_EQ(IsImage(c.m), c.image);
    EXPECT_EQ(IsIndex(c.m), c.index);
    EXPECT_EQ(IsConfig(c.m), c.config);
  }
}

}  // namespace
}  // namespace quarrystack::image
