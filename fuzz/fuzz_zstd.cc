// The zstd reader over arbitrary bytes, in small reads. Properties: reading
// ends (at the end, or at an error that stays); at most a bounded amount is
// inflated from one input; and the input itself, compressed by our writer,
// reads back unchanged.
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "quarrystack/compression/zstd.h"

namespace zstd = quarrystack::compression::zstd;
namespace io = platform::io;

namespace {

// Inflating stops here: a small input can expand a thousandfold.
constexpr size_t kMaxOutput = 16 << 20;

void Drain(io::Reader& r) {
  std::string buf(4096, '\0');
  size_t total = 0;
  for (;;) {
    auto n = r.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      auto again = r.Read(std::span<char>(buf.data(), buf.size()));
      PW_FUZZ_CHECK(!again, "a read after a failed one succeeded: " + n.error().Message());
      return;
    }
    PW_FUZZ_CHECK(*n > 0, "an empty read");
    total += *n;
    if (total > kMaxOutput) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzz::View(data, size);
  {
    fuzz::PieceReader pieces(bytes, 300);
    if (auto r = zstd::NewReader(pieces); r) {
      Drain(**r);
      PW_FUZZ_CHECK((*r)->Close().has_value(), "close");
    }
  }
  {
    io::StringWriter compressed;
    auto w = zstd::NewWriter(compressed, zstd::EncoderLevel(1));
    PW_FUZZ_CHECK(w.has_value(), fuzz::Message(w));
    PW_FUZZ_CHECK((*w)->Write(bytes).has_value() && (*w)->Close().has_value(), "compress");
    fuzz::PieceReader pieces(compressed.str(), 300);
    auto r = zstd::NewReader(pieces);
    PW_FUZZ_CHECK(r.has_value(), fuzz::Message(r));
    auto plain = io::ReadAll(**r);
    PW_FUZZ_CHECK(plain.has_value() && *plain == bytes, fuzz::Message(plain));
    PW_FUZZ_CHECK((*r)->Close().has_value(), "close");
  }
  return 0;
}
