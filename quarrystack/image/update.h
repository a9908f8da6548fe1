// Progress of an upload; never serialized.
#pragma once

#include <cstdint>

#include "platform/error.h"

namespace quarrystack::image {

struct Update {
  int64_t Total = 0;
  int64_t Complete = 0;
  platform::Error Error;
};

}  // namespace quarrystack::image
