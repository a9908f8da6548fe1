// The gzip reader over arbitrary bytes (the properties are in codec.h).
#include <cstdint>

#include "fuzz/codec.h"
#include "quarrystack/compression/gzip.h"

namespace gzip = quarrystack::compression::gzip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CheckCodec(
      fuzz::View(data, size), [](platform::io::Reader& r) { return gzip::NewReader(r); },
      [](platform::io::Writer& w) { return gzip::NewWriter(w, gzip::kBestSpeed); });
  return 0;
}
