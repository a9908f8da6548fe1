// The empty image: no layers, a configuration whose only set member is
// rootfs.type "layers", and a Docker schema 2 manifest built for it.
#pragma once

#include <memory>

#include "quarrystack/image/image.h"

namespace quarrystack::mutate {

// The one process-wide empty image. Any layer asked of it fails with
// "LayerByDiffID(%s): empty image". Safe for concurrent use.
const std::shared_ptr<image::Image>& Image();

}  // namespace quarrystack::mutate
