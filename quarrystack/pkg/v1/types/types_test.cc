/*
 * Checks each media-type predicate against a table that holds every named constant plus two near
 * misses. A change to the set of texts any predicate accepts then shows up as a mismatched row.
 */
#include "quarrystack/pkg/v1/types/types.h"

#include <gtest/gtest.h>

namespace quarrystack::v1::types {
namespace {

TEST(TypesTest, Predicates) {
  // One row per media type: the text, then the answer expected from IsDistributable, IsImage,
  // IsIndex and IsConfig, in the order the loop checks them.
  struct Case {
    MediaType m;
    bool distributable, image, index, config;
  };
  const Case cases[] = {
      {OCIManifest, true, true, false, false},
      {DockerManifestV2, true, true, false, false},
      {DockerManifestV1, true, false, false, false},
      {DockerManifestV1Signed, true, false, false, false},
      {OCIIndex, true, false, true, false},
      {DockerManifestListV2, true, false, true, false},
      {OCIConfig, true, false, false, true},
      {DockerConfig, true, false, false, true},
      {OCIGzipLayer, true, false, false, false},
      {OCINondistributableLayer, false, false, false, false},
      {OCINondistributableGzipLayer, false, false, false, false},
      {DockerForeignGzipLayer, false, false, false, false},
      // Comparison is exact.
      {"Application/vnd.oci.image.manifest.v1+json", true, false, false, false},
      {std::string(OCIConfig) + " ", true, false, false, false},
  };
  for (const Case& c : cases) {
    // Labels any failing expectation with the row's media type, since four checks share each row.
    SCOPED_TRACE(c.m);
    EXPECT_EQ(IsDistributable(c.m), c.distributable);
    EXPECT_EQ(IsImage(c.m), c.image);
    EXPECT_EQ(IsIndex(c.m), c.index);
    EXPECT_EQ(IsConfig(c.m), c.config);
  }
}

}  // namespace
}  // namespace quarrystack::v1::types
