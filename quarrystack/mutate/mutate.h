// Image mutation: new images that refer to a base image and differ from it
// by appended layers or a replaced configuration. Nothing is copied or read
// when an image is mutated; its configuration and manifest are computed from
// the base's on first use.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "quarrystack/image/config_file.h"
#include "quarrystack/image/image.h"
#include "quarrystack/image/layer.h"
#include "quarrystack/image/media_type.h"

namespace quarrystack::mutate {

// One addition to an image.
struct Addendum {
  // The layer to add; may be absent only for an entry with History.empty_layer.
  std::shared_ptr<image::Layer> layer;
  // The history entry recorded for this addition.
  image::History history;
  // When not empty, these replace the layer descriptor's own.
  std::vector<std::string> urls;
  std::map<std::string, std::string> annotations;
  image::MediaType media_type;
};

// base itself when layers is empty; otherwise Append with one Addendum per
// layer (only Layer set). An absent layer fails with "unable to add a nil
// layer to the image".
platform::Result<std::shared_ptr<image::Image>> AppendLayers(std::shared_ptr<image::Image> base,
                                                          std::vector<std::shared_ptr<image::Layer>> layers);

// base itself when adds is empty; otherwise a new image with the additions
// in order. An addendum without a layer is accepted only with an empty-layer
// history entry; otherwise "unable to add a nil layer to the image".
platform::Result<std::shared_ptr<image::Image>> Append(std::shared_ptr<image::Image> base, std::vector<Addendum> adds);

// An image whose configuration is the base's with its run-time `config`
// member replaced by cfg.
platform::Result<std::shared_ptr<image::Image>> Config(std::shared_ptr<image::Image> base, const image::Config& cfg);

// An image whose configuration is cf; its manifest is the base's with the
// configuration descriptor recomputed. Reads the base's manifest at once.
platform::Result<std::shared_ptr<image::Image>> ConfigFile(std::shared_ptr<image::Image> base, image::ConfigFile cf);

}  // namespace quarrystack::mutate
