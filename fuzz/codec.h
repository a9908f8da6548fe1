// The property check shared by the decompressing readers' harnesses (gzip,
// zstd): reading arbitrary bytes in small reads ends (at the end, or at an
// error that stays); at most a bounded amount is inflated from one input; and
// the input itself, compressed by our writer, reads back unchanged.
#pragma once

#include <string>
#include <string_view>

#include "fuzz/fuzz.h"

namespace fuzz {

// Inflating stops here: a small input can expand a thousandfold.
inline constexpr size_t kMaxCodecOutput = 16 << 20;

inline void DrainBounded(platform::io::Reader& r) {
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
    if (total > kMaxCodecOutput) return;
  }
}

// new_reader(io::Reader&) and new_writer(io::Writer&) open the codec's
// reader and writer, each as a Result of an owning pointer.
template <class NewReader, class NewWriter>
void CheckCodec(std::string_view bytes, NewReader new_reader, NewWriter new_writer) {
  namespace io = platform::io;
  {
    PieceReader pieces(bytes, 300);
    if (auto r = new_reader(pieces); r) {
      DrainBounded(**r);
      PW_FUZZ_CHECK((*r)->Close().has_value(), "close");
    }
  }
  {
    io::StringWriter compressed;
    auto w = new_writer(compressed);
    PW_FUZZ_CHECK(w.has_value(), Message(w));
    PW_FUZZ_CHECK((*w)->Write(bytes).has_value() && (*w)->Close().has_value(), "compress");
    PieceReader pieces(compressed.str(), 300);
    auto r = new_reader(pieces);
    PW_FUZZ_CHECK(r.has_value(), Message(r));
    auto plain = io::ReadAll(**r);
    PW_FUZZ_CHECK(plain.has_value() && *plain == bytes, Message(plain));
    PW_FUZZ_CHECK((*r)->Close().has_value(), "close");
  }
}

}  // namespace fuzz
