// Progress of an upload; never serialized.
#pragma once

#include <cstdint>

#include "platform/error.h"

namespace quarrystack::image {

struct Update {
  int64_t total = 0;
  int64_t complete = 0;
  platform::Error error;
};

}  // namespace quarrystack::image
