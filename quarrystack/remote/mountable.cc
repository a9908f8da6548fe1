/*
 * Wraps every layer the inner image hands out (the full list, lookups by digest or diff ID, the
 * config layer) in a MountableLayer that shares this image's reference. Errors from the inner
 * image are returned unchanged through PW_TRY.
 */
#include "quarrystack/remote/mountable.h"

namespace quarrystack::remote {

using platform::Result;

Result<std::vector<std::shared_ptr<image::Layer>>> MountableImage::Layers() {
  std::vector<std::shared_ptr<image::Layer>> layers = PW_TRY(image_->Layers());
  for (auto& l : layers) l = Wrap(std::move(l));
  return layers;
}

Result<std::shared_ptr<image::Layer>> MountableImage::LayerByDigest(const image::Hash& h) {
  return Wrap(PW_TRY(image_->LayerByDigest(h)));
}

Result<std::shared_ptr<image::Layer>> MountableImage::LayerByDiffID(const image::Hash& h) {
  return Wrap(PW_TRY(image_->LayerByDiffID(h)));
}

Result<std::shared_ptr<image::Layer>> MountableImage::ConfigLayer() {
  return Wrap(PW_TRY(partial::ConfigLayer(*image_)));
}

}  // namespace quarrystack::remote
