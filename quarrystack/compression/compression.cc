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
  std::pair<std::string_view, Error> Peek(size_t n) override { return r_.Peek(n); }

 private:
  io::PeekReader& r_;
};

// Owns the stream and peeks through it, or through a buffer in front of it.
class OwningPeekReadCloser final : public PeekReadCloser {
 public:
  explicit OwningPeekReadCloser(std::unique_ptr<io::ReadCloser> src) : src_(std::move(src)) {
    if (auto* p = dynamic_cast<io::PeekReader*>(src_.get())) {
      peek_ = p;
    } else {
      buffered_ = std::make_unique<io::BufferedReader>(*src_, kPeekBufferSize);
      peek_ = buffered_.get();
    }
  }
  platform::Result<size_t> Read(std::span<char> buf) override { return peek_->Read(buf); }
  std::pair<std::string_view, Error> Peek(size_t n) override { return peek_->Peek(n); }
  platform::Status Close() override { return src_->Close(); }

 private:
  std::unique_ptr<io::ReadCloser> src_;
  std::unique_ptr<io::BufferedReader> buffered_;  // null when src_ peeks itself
  io::PeekReader* peek_;                          // buffered_ or src_
};

// Whether the next bytes are `magic`; running out of data is a plain "no".
template <typename P>
std::pair<bool, Error> Matches(P& r, std::string_view magic) {
  auto [got, err] = r.Peek(magic.size());
  if (err) {
    if (platform::Is(err, io::ErrEOF)) return {false, Error()};
    return {false, err};
  }
  return {got == magic, Error()};
}

template <typename P>
std::pair<Compression, Error> Detect(P& r) {
  for (auto [magic, kind] : {std::pair{kGzipMagic, Compression::kGzip}, std::pair{kZstdMagic, Compression::kZstd}}) {
    auto [match, err] = Matches(r, magic);
    if (err) return {Compression::kNone, err};
    if (match) return {kind, Error()};
  }
  return {Compression::kNone, Error()};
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
  return "none";
}

PeekResult<io::PeekReader> PeekCompression(io::Reader& stream) {
  PeekResult<io::PeekReader> res;
  if (auto* p = dynamic_cast<io::PeekReader*>(&stream)) {
    res.reader = std::make_unique<BorrowedPeekReader>(*p);
  } else {
    res.reader = std::make_unique<io::BufferedReader>(stream, kPeekBufferSize);
  }
  std::tie(res.compression, res.error) = Detect(*res.reader);
  return res;
}

PeekResult<PeekReadCloser> PeekCompression(std::unique_ptr<io::ReadCloser> stream) {
  PeekResult<PeekReadCloser> res;
  if (auto* p = dynamic_cast<PeekReadCloser*>(stream.get())) {
    res.reader.reset(p);
    stream.release();
  } else {
    res.reader = std::make_unique<OwningPeekReadCloser>(std::move(stream));
  }
  std::tie(res.compression, res.error) = Detect(*res.reader);
  return res;
}

platform::Result<Compression> GetCompression(const io::Opener& opener) {
  auto stream = opener();
  if (!stream) return platform::Unexpected(stream.error());
  auto res = PeekCompression(std::move(*stream));
  (void)res.reader->Close();
  if (res.error) return platform::Unexpected(res.error);
  return res.compression;
}

}  // namespace quarrystack::compression
