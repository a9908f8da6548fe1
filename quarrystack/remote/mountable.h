// Layers and images that remember the reference they were read from, so that
// a push to another repository of the same registry can mount their blobs
// from there instead of uploading them again.
#pragma once

#include <memory>
#include <vector>

#include "platform/error.h"
#include "quarrystack/image/image.h"
#include "quarrystack/image/layer.h"
#include "quarrystack/name/name.h"
#include "quarrystack/partial/partial.h"

namespace quarrystack::remote {

// A layer together with the reference of the image it was read from. Every
// Layer operation is the wrapped layer's; Descriptor and Exists are
// partial::Descriptor and partial::Exists of it (for a fetched layer: its
// manifest record, and a HEAD request). As safe for concurrent use as the
// wrapped layer.
class MountableLayer final : public image::Layer,
                             public image::SeekableLayer,
                             public partial::DescriptorProvider,
                             public partial::ExistenceChecker {
 public:
  // REQUIRES: layer and reference are not null.
  MountableLayer(std::shared_ptr<image::Layer> layer, name::ReferencePtr reference)
      : layer_(std::move(layer)), reference_(std::move(reference)) {}

  const std::shared_ptr<image::Layer>& layer() const { return layer_; }
  const name::Reference& reference() const { return *reference_; }
  const name::ReferencePtr& reference_ptr() const { return reference_; }

  platform::Result<image::Hash> Digest() override { return layer_->Digest(); }
  platform::Result<image::Hash> DiffID() override { return layer_->DiffID(); }
  platform::Result<std::unique_ptr<platform::io::ReadCloser>> Compressed() override { return layer_->Compressed(); }
  platform::Result<std::unique_ptr<platform::io::ReadCloser>> Uncompressed() override {
    return layer_->Uncompressed();
  }
  platform::Result<std::unique_ptr<platform::io::ReadCloser>> CompressedFrom(int64_t offset) override {
    return image::CompressedFrom(*layer_, offset);
  }
  platform::Result<int64_t> Size() override { return layer_->Size(); }
  platform::Result<image::MediaType> MediaType() override { return layer_->MediaType(); }
  platform::Result<image::Descriptor> Descriptor() override { return partial::Descriptor(*layer_); }
  platform::Result<bool> Exists() override { return partial::Exists(*layer_); }

 private:
  // Constant after construction.
  const std::shared_ptr<image::Layer> layer_;
  const name::ReferencePtr reference_;
};

// An image together with the reference it was read from. Every Image
// operation is the wrapped image's, except that each layer it hands out
// (Layers, LayerByDigest, LayerByDiffID, ConfigLayer) is a MountableLayer
// of the same reference; Descriptor is partial::Descriptor of the wrapped
// image. As safe for concurrent use as the wrapped image.
class MountableImage final : public image::Image,
                             public partial::DescriptorProvider,
                             public partial::ConfigLayerProvider {
 public:
  // REQUIRES: image and reference are not null.
  MountableImage(std::shared_ptr<image::Image> image, name::ReferencePtr reference)
      : image_(std::move(image)), reference_(std::move(reference)) {}

  const std::shared_ptr<image::Image>& inner() const { return image_; }
  const name::Reference& reference() const { return *reference_; }

  platform::Result<std::vector<std::shared_ptr<image::Layer>>> Layers() override;
  platform::Result<image::MediaType> MediaType() override { return image_->MediaType(); }
  platform::Result<int64_t> Size() override { return image_->Size(); }
  platform::Result<image::Hash> ConfigName() override { return image_->ConfigName(); }
  platform::Result<image::ConfigFile> ConfigFile() override { return image_->ConfigFile(); }
  platform::Result<std::string> RawConfigFile() override { return image_->RawConfigFile(); }
  platform::Result<image::Hash> Digest() override { return image_->Digest(); }
  platform::Result<image::Manifest> Manifest() override { return image_->Manifest(); }
  platform::Result<std::string> RawManifest() override { return image_->RawManifest(); }
  platform::Result<std::shared_ptr<image::Layer>> LayerByDigest(const image::Hash& h) override;
  platform::Result<std::shared_ptr<image::Layer>> LayerByDiffID(const image::Hash& h) override;
  platform::Result<image::Descriptor> Descriptor() override { return partial::Descriptor(*image_); }
  platform::Result<std::shared_ptr<image::Layer>> ConfigLayer() override;

 private:
  std::shared_ptr<image::Layer> Wrap(std::shared_ptr<image::Layer> layer) const {
    return std::make_shared<MountableLayer>(std::move(layer), reference_);
  }

  // Constant after construction.
  const std::shared_ptr<image::Image> image_;
  const name::ReferencePtr reference_;
};

}  // namespace quarrystack::remote
