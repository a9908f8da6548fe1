// result.json, the stored build record, from arbitrary bytes. Properties: a
// record read has its counters zero, and writes and reads back equal.
#include <cstdint>
#include <string>

#include "container/build_record.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::View(data, size);
  auto t = container::DecodeResult(text);
  if (!t) return 0;
  PW_FUZZ_CHECK(t->file_count == 0 && t->current_file_number == 0, "counters");
  auto written = container::EncodeResult(*t);
  PW_FUZZ_CHECK(written.has_value(), fuzz::Message(written));
  auto again = container::DecodeResult(*written);
  PW_FUZZ_CHECK(again.has_value() && *again == *t, *written);
  auto rewritten = container::EncodeResult(*again);
  PW_FUZZ_CHECK(rewritten.has_value() && *rewritten == *written, *written);
  return 0;
}
