/*
 * Detects gzip or zstd data by peeking at a stream's first bytes without consuming them. Both
 * PeekCompression forms reuse a stream that can already peek and otherwise put a buffered reader
 * in front of it. Detect then compares the magic numbers, and the returned reader still delivers
 * the stream from its first byte. GetCompression opens a stream, detects its kind and closes it.
 */
#include "quarrystack/compression/compression.h"

namespace quarrystack::compression {

namespace io = platform::io;
using platform::Error;

namespace {

// Forwards to a peeking stream owned elsewhere.
class BorrowedPeekReader final : public io::PeekReader {
 public:
  explicit BorrowedPeekReader(io::PeekReader& r) : r_(r) {}
  platform::Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  platform::Result<std::string_view> Peek(size_t n) override { return r_.Peek(n); }

 private:
  io::PeekReader& r_;
};

// Owns the stream and peeks through it, or through a buffer in front of it.
class OwningPeekReadCloser final : public PeekReadCloser {
 public:
  explicit OwningPeekReadCloser(std::unique_ptr<io::ReadCloser> src) : src_(std::move(src)) {
    // A stream that peeks serves directly. Any other stream gets a buffer that keeps the peeked
    // bytes so Read returns them again.
    if (auto* p = dynamic_cast<io::PeekReader*>(src_.get())) {
      peek_ = p;
    } else {
      buffered_ = std::make_unique<io::BufferedReader>(*src_, kPeekBufferSize);
      peek_ = buffered_.get();
    }
  }
  platform::Result<size_t> Read(std::span<char> buf) override { return peek_->Read(buf); }
  platform::Result<std::string_view> Peek(size_t n) override { return peek_->Peek(n); }
  // Only the source is closed; the buffer goes with the object.
  platform::Status Close() override { return src_->Close(); }

 private:
  std::unique_ptr<io::ReadCloser> src_;
  std::unique_ptr<io::BufferedReader> buffered_;  // null when src_ peeks itself
  io::PeekReader* peek_;                          // buffered_ or src_
};

template <typename P>
platform::Result<Compression> Detect(P& r) {
  // Gzip's 2 bytes are tried before zstd's 4. Peeking does not consume, so each try sees the
  // stream's start. A peek error from PW_TRY ends detection.
  for (auto [magic, kind] : {std::pair{kGzipMagic, Compression::kGzip}, std::pair{kZstdMagic, Compression::kZstd}}) {
    std::string_view got = PW_TRY(r.Peek(magic.size()));
    if (got == magic) return kind;
  }
  return Compression::kNone;
}

}  // namespace

std::string_view String(Compression c) {
  switch (c) {
    case Compression::kGzip:
      return "gzip";
    case Compression::kZstd:
      return "zstd";
    case Compression::kNone:
      break;
  }
  // kNone and any value outside the enum both give "none".
  return "none";
}

platform::Result<Peeked<io::PeekReader>> PeekCompression(io::Reader& stream) {
  Peeked<io::PeekReader> res;
  if (auto* p = dynamic_cast<io::PeekReader*>(&stream)) {
    // The caller keeps ownership of the stream.
    res.reader = std::make_unique<BorrowedPeekReader>(*p);
  } else {
    res.reader = std::make_unique<io::BufferedReader>(stream, kPeekBufferSize);
  }
  res.compression = PW_TRY(Detect(*res.reader));
  return res;
}

platform::Result<Peeked<PeekReadCloser>> PeekCompression(std::unique_ptr<io::ReadCloser> stream) {
  Peeked<PeekReadCloser> res;
  if (auto* p = dynamic_cast<PeekReadCloser*>(stream.get())) {
    // The reset comes before the release, so ownership moves without ever having two owners.
    res.reader.reset(p);
    stream.release();
  } else {
    res.reader = std::make_unique<OwningPeekReadCloser>(std::move(stream));
  }
  auto kind = Detect(*res.reader);
  if (!kind) {
    res.reader->Close().IgnoreError();  // the peek's error is the one to report
    return platform::Unexpected(kind.error());
  }
  res.compression = *kind;
  return res;
}

platform::Result<Compression> GetCompression(const io::Opener& opener) {
  // Open and peek failures both propagate. A failed peek has already closed the stream, so Close
  // here runs only on success.
  auto res = PW_TRY(PeekCompression(PW_TRY(opener())));
  res.reader->Close().IgnoreError();  // only peeked at: nothing of it is wanted
  return res.compression;
}

}  // namespace quarrystack::compression
