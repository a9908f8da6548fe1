// The empty image: no layers, a configuration whose only set member is
// rootfs.type "layers", and a Docker schema 2 manifest built for it.
#pragma once

#include <memory>

#include "quarrystack/pkg/v1/image.h"

namespace quarrystack::v1::empty {

// The one process-wide empty image. Any layer asked of it fails with
// "LayerByDiffID(%s): empty image". Safe for concurrent use.
const std::shared_ptr<v1::Image>& Image();

}  // namespace quarrystack::v1::empty
