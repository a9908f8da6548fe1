#include <zlib.h>

#include <cstring>
#include <vector>

#include "quarrystack/compression/internal/chunked_writer.h"
#include "quarrystack/compression/gzip.h"

namespace quarrystack::compression::gzip {

namespace io = platform::io;
using platform::Error;
using platform::Status;

namespace {

// zlib is fed whole pieces of this size (and the last, shorter one when the
// writer closes), and drained through an output buffer of fixed size. The
// sequence of deflate calls, and with it the output, then depends only on the
// input bytes: zlib's stored blocks (level 0) would otherwise follow the
// caller's write sizes.
constexpr size_t kInputChunk = 64 * 1024;
constexpr size_t kOutputChunk = 32 * 1024;
// "Unknown" operating system, the same on every host.
constexpr int kOSUnknown = 255;

class Writer final : public compression::internal::ChunkedWriter {
 public:
  explicit Writer(io::Writer& out) : ChunkedWriter(kInputChunk), out_(out), outbuf_(kOutputChunk) {}
  ~Writer() override { Release(); }

  Status Init(int level) {
    // Window bits 15 + 16: a gzip wrapper rather than a zlib one.
    int rc = deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (rc == Z_STREAM_ERROR) {
      return platform::Unexpected(platform::Errorf("gzip: invalid compression level: {}", level));
    }
    if (rc != Z_OK) return platform::Unexpected(platform::Errorf("gzip: {}", zError(rc)));
    initialised_ = true;
    std::memset(&header_, 0, sizeof header_);
    header_.os = kOSUnknown;  // no name, comment, extra field; time 0
    if (rc = deflateSetHeader(&zs_, &header_); rc != Z_OK) {
      return platform::Unexpected(platform::Errorf("gzip: {}", zError(rc)));
    }
    return platform::Ok();
  }

 private:
  Status Encode(std::string_view chunk, bool last) override {
    const int flush = last ? Z_FINISH : Z_NO_FLUSH;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    zs_.avail_in = static_cast<uInt>(chunk.size());
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(outbuf_.data());
      zs_.avail_out = static_cast<uInt>(outbuf_.size());
      int rc = deflate(&zs_, flush);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return platform::Unexpected(platform::Errorf("gzip: {}", zError(rc)));
      }
      size_t have = outbuf_.size() - zs_.avail_out;
      if (have > 0) {
        if (auto s = out_.Write(std::string_view(outbuf_.data(), have)); !s) return s;
      }
      if (last ? rc == Z_STREAM_END : zs_.avail_out != 0) return platform::Ok();
    }
  }

  void Release() override {
    if (initialised_) deflateEnd(&zs_);
    initialised_ = false;
  }

  io::Writer& out_;
  z_stream zs_{};
  gz_header header_{};  // zlib keeps a pointer to it until the header is out
  bool initialised_ = false;
  std::vector<char> outbuf_;
};

}  // namespace

platform::Result<std::unique_ptr<io::WriteCloser>> NewWriter(io::Writer& out, int level) {
  auto w = std::make_unique<Writer>(out);
  PW_TRY(w->Init(level));
  return w;
}

}  // namespace quarrystack::compression::gzip
