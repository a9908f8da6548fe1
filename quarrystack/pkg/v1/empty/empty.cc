/*
 * Supplies the process-wide empty image by wrapping a minimal uncompressed core with
 * partial::UncompressedToImage, which derives the manifest, digest, size and layer list from the
 * core's media type, configuration and diff ID lookup.
 */
#include "quarrystack/pkg/v1/empty/empty.h"

#include "platform/json/bind.h"
#include "quarrystack/pkg/v1/partial/partial.h"

namespace quarrystack::v1::empty {

namespace {

class emptyImage final : public partial::UncompressedImageCore {
 public:
  platform::Result<types::MediaType> MediaType() override { return types::DockerManifestV2; }

  platform::Result<std::string> RawConfigFile() override {
    v1::ConfigFile cf;
    cf.RootFS.Type = "layers";
    return platform::json::Marshal(cf);
  }

  platform::Result<std::shared_ptr<partial::UncompressedLayer>> LayerByDiffID(const Hash& h) override {
    return platform::Unexpected(platform::Errorf("LayerByDiffID({}): empty image", h));
  }
};

}  // namespace

const std::shared_ptr<v1::Image>& Image() {
  // A function-local static is initialised once, even under concurrent first calls, so every call
  // returns the same pointer.
  static const std::shared_ptr<v1::Image> image = partial::UncompressedToImage(std::make_shared<emptyImage>());
  return image;
}

}  // namespace quarrystack::v1::empty
