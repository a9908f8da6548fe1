// The JSON records of images: manifests, indexes and configuration blobs,
// read from arbitrary bytes (in small reads, and from text). Properties: the
// streaming and the in-memory readers agree; a record that was read writes
// and reads back to an equal record, and writing is stable.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "platform/json/bind.h"
#include "quarrystack/image/config_file.h"
#include "quarrystack/image/manifest.h"

namespace image = quarrystack::image;
namespace json = platform::json;

namespace {

// A zero Hash (a digest the document left out) is written as ":", which no
// reader accepts: only records without one are expected to read back.
bool Zero(const image::Hash& h) { return h == image::Hash{}; }
bool HasZeroHash(const image::Descriptor& d) { return Zero(d.digest); }
bool HasZeroHash(const std::optional<std::vector<image::Descriptor>>& list) {
  return list && std::any_of(list->begin(), list->end(), [](const auto& d) { return HasZeroHash(d); });
}
bool HasZeroHash(const image::Manifest& m) {
  return HasZeroHash(m.config) || HasZeroHash(m.layers) || (m.subject && HasZeroHash(*m.subject));
}
bool HasZeroHash(const image::IndexManifest& m) {
  return HasZeroHash(m.manifests) || (m.subject && HasZeroHash(*m.subject));
}
bool HasZeroHash(const image::ConfigFile& c) {
  const auto& ids = c.root_fs.diff_ids;
  return ids && std::any_of(ids->begin(), ids->end(), Zero);
}

template <typename T, typename ParseFunc>
void Check(std::string_view text, ParseFunc parse) {
  fuzz::PieceReader pieces(text);
  platform::Result<T> first = parse(pieces);
  T from_text;
  platform::Status unmarshalled = json::Unmarshal(text, from_text);
  PW_FUZZ_CHECK(first.has_value() == unmarshalled.has_value(),
                fuzz::Message(first) + " / " + fuzz::Message(unmarshalled));
  if (!first) return;
  PW_FUZZ_CHECK(*first == from_text, std::string(text));

  // A Time outside the years 0 to 9999 cannot be written: the one failure.
  auto written = json::Marshal(*first);
  if (!written || HasZeroHash(*first)) return;
  platform::io::BytesReader r(*written);
  platform::Result<T> again = parse(r);
  PW_FUZZ_CHECK(again.has_value(), *written + "\n" + fuzz::Message(again));
  PW_FUZZ_CHECK(*again == *first, *written);
  auto rewritten = json::Marshal(*again);
  PW_FUZZ_CHECK(rewritten.has_value() && *rewritten == *written, *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::View(data, size);
  Check<image::Manifest>(text, [](platform::io::Reader& r) { return image::ParseManifest(r); });
  Check<image::IndexManifest>(text, [](platform::io::Reader& r) { return image::ParseIndexManifest(r); });
  Check<image::ConfigFile>(text, [](platform::io::Reader& r) { return image::ParseConfigFile(r); });
  return 0;
}
