// Digests: NewHash and Hash::UnmarshalText on arbitrary text, and the JSON
// form of a Hash. Properties: a parsed hash prints back to the same text;
// the three ways of reading agree.
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "platform/json/bind.h"
#include "quarrystack/image/hash.h"

namespace image = quarrystack::image;
namespace json = platform::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::View(data, size);
  auto h = image::NewHash(text);
  image::Hash unmarshalled{"x", "y"};
  platform::Status st = unmarshalled.UnmarshalText(text);
  PW_FUZZ_CHECK(h.has_value() == st.has_value(), fuzz::Message(h) + " / " + fuzz::Message(st));
  if (h) {
    PW_FUZZ_CHECK(h->String() == text, h->String());
    PW_FUZZ_CHECK(unmarshalled == *h, unmarshalled.String());
    PW_FUZZ_CHECK(h->hex.size() == 64, h->String());
  } else {
    PW_FUZZ_CHECK(h.error().Message() == st.error().Message(), h.error().Message());
    PW_FUZZ_CHECK(unmarshalled == (image::Hash{"x", "y"}), "changed on failure");
  }

  // The JSON form, when the text is valid UTF-8 (a JSON string must be).
  json::Value j = text;
  std::string quoted;
  try {
    quoted = j.dump();
  } catch (const std::exception&) {
    return 0;
  }
  image::Hash from_json;
  platform::Status decoded = json::Unmarshal(quoted, from_json);
  PW_FUZZ_CHECK(decoded.has_value() == h.has_value(), quoted + " " + fuzz::Message(decoded));
  if (h) {
    PW_FUZZ_CHECK(from_json == *h, from_json.String());
    auto written = json::Marshal(*h);
    PW_FUZZ_CHECK(written.has_value() && *written == quoted, quoted);
  }
  return 0;
}
