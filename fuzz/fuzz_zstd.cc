// The zstd reader over arbitrary bytes (the properties are in codec.h).
#include <cstdint>

#include "fuzz/codec.h"
#include "quarrystack/compression/zstd.h"

namespace zstd = quarrystack::compression::zstd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CheckCodec(
      fuzz::View(data, size), [](platform::io::Reader& r) { return zstd::NewReader(r); },
      [](platform::io::Writer& w) { return zstd::NewWriter(w, zstd::EncoderLevel(1)); });
  return 0;
}
