// Compression detection over arbitrary bytes, through both forms of
// PeekCompression (a borrowed stream read in small pieces, and a stream taken
// over), then decompression by the detected kind. Properties: detection
// follows the magic numbers, the peeked stream gives back every byte from the
// first, and both forms agree.
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "quarrystack/compression/compression.h"
#include "quarrystack/compression/gzip.h"
#include "quarrystack/compression/zstd.h"

namespace compression = quarrystack::compression;
namespace io = platform::io;

namespace {

constexpr size_t kMaxOutput = 16 << 20;

compression::Compression Expected(std::string_view bytes) {
  if (bytes.starts_with(compression::kGzipMagic)) return compression::Compression::kGzip;
  if (bytes.starts_with(compression::kZstdMagic)) return compression::Compression::kZstd;
  return compression::Compression::kNone;
}

// Reads up to kMaxOutput bytes of r; the error ends it.
void Drain(io::Reader& r) {
  std::string buf(4096, '\0');
  for (size_t total = 0; total <= kMaxOutput;) {
    auto n = r.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) return;
    total += *n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzz::View(data, size);
  const compression::Compression want = Expected(bytes);

  fuzz::PieceReader pieces(bytes);
  auto borrowed = compression::PeekCompression(pieces);
  PW_FUZZ_CHECK(borrowed.has_value(), fuzz::Message(borrowed));
  PW_FUZZ_CHECK(borrowed->compression == want, std::string(compression::String(borrowed->compression)));
  auto all = io::ReadAll(*borrowed->reader);
  PW_FUZZ_CHECK(all.has_value() && *all == bytes, fuzz::Message(all));

  auto owned = compression::PeekCompression(io::BytesReader::View(bytes));
  PW_FUZZ_CHECK(owned.has_value() && owned->compression == want, fuzz::Message(owned));
  if (want == compression::Compression::kGzip) {
    auto r = compression::gzip::UnzipReadCloser(std::move(owned->reader));
    if (r) {
      Drain(**r);
      PW_FUZZ_CHECK((*r)->Close().has_value(), "close");
    }
  } else if (want == compression::Compression::kZstd) {
    auto r = compression::zstd::UnzipReadCloser(std::move(owned->reader));
    if (r) {
      Drain(**r);
      PW_FUZZ_CHECK((*r)->Close().has_value(), "close");
    }
  } else {
    PW_FUZZ_CHECK(owned->reader->Close().has_value(), "close");
  }
  return 0;
}
