/*
 * A core supplies only a media type, a configuration and a failing layer lookup.
 * partial::UncompressedToImage wraps it and derives the image's other parts, and the result is
 * built once and shared.
 */
#include "quarrystack/mutate/empty.h"

#include "platform/json/bind.h"
#include "quarrystack/partial/partial.h"

namespace quarrystack::mutate {

namespace {

class EmptyImageCore final : public partial::UncompressedImageCore {
 public:
  platform::Result<image::MediaType> MediaType() override { return image::kDockerManifestV2; }

  platform::Result<std::string> RawConfigFile() override {
    image::ConfigFile cf;
    cf.root_fs.type = "layers";
    return platform::json::Marshal(cf);
  }

  platform::Result<std::shared_ptr<partial::UncompressedLayer>> LayerByDiffID(const image::Hash& h) override {
    return platform::Unexpected(platform::Errorf("LayerByDiffID({}): empty image", h));
  }
};

}  // namespace

const std::shared_ptr<image::Image>& Image() {
  // A function-local static, so the first caller builds the image and every call returns the same
  // pointer.
  static const std::shared_ptr<image::Image> image = partial::UncompressedToImage(std::make_shared<EmptyImageCore>());
  return image;
}

}  // namespace quarrystack::mutate
