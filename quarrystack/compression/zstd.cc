/*
 * Compresses to and decompresses from zstd over platform io streams. The Writer receives input
 * from ChunkedWriter in pieces of at most ZSTD_BLOCKSIZE_MAX and feeds each through one
 * checksummed compression context, writing output straight to `out`; the last piece ends the
 * frame. The Reader fills its own buffer from `src` and decodes into the caller's span, keeping
 * the first error and telling a truncated frame from a clean end. The factory functions construct
 * and then Init; UnzipReadCloser ties closing the decoder to closing its source.
 */
#include "quarrystack/compression/zstd.h"

#include <zstd.h>

#include <vector>

#include "platform/io.h"
#include "quarrystack/compression/internal/chunked_writer.h"
#include "quarrystack/compression/compressing_stream.h"

namespace quarrystack::compression::zstd {

namespace io = platform::io;
using platform::Error;
using platform::Result;
using platform::Status;

namespace {

Error CodecError(size_t code) { return platform::Errorf("zstd: {}", ZSTD_getErrorName(code)); }

// Input is staged into pieces of one zstd block.
class Writer final : public compression::internal::ChunkedWriter {
 public:
  explicit Writer(io::Writer& out) : ChunkedWriter(ZSTD_BLOCKSIZE_MAX), out_(out), outbuf_(ZSTD_CStreamOutSize()) {}
  ~Writer() override { Release(); }

  // Must succeed before any Encode; on failure the destructor still frees whatever context was
  // created.
  Status Init(int level) {
    cctx_ = ZSTD_createCCtx();
    if (cctx_ == nullptr) return platform::Unexpected(Error::New("zstd: cannot create encoder"));
    if (size_t rc = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level); ZSTD_isError(rc)) {
      return platform::Unexpected(CodecError(rc));
    }
    if (size_t rc = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 1); ZSTD_isError(rc)) {
      return platform::Unexpected(CodecError(rc));
    }
    return platform::Ok();
  }

 private:
  // With ZSTD_e_continue the loop stops once all of `chunk` is taken, refilling outbuf_ as often
  // as needed; with ZSTD_e_end, rc counts bytes still to flush, so it loops until 0 and the frame,
  // checksum included, is out. An error from out_ returns at once, mid-frame.
  Status Encode(std::string_view chunk, bool last) override {
    const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer in{chunk.data(), chunk.size(), 0};
    for (;;) {
      ZSTD_outBuffer out{outbuf_.data(), outbuf_.size(), 0};
      size_t rc = ZSTD_compressStream2(cctx_, &out, &in, mode);
      if (ZSTD_isError(rc)) return platform::Unexpected(CodecError(rc));
      if (out.pos > 0) {
        if (auto s = out_.Write(std::string_view(outbuf_.data(), out.pos)); !s) return s;
      }
      if (last ? rc == 0 : in.pos == in.size) return platform::Ok();
    }
  }

  void Release() override {
    ZSTD_freeCCtx(cctx_);
    cctx_ = nullptr;
  }

  io::Writer& out_;
  ZSTD_CCtx* cctx_ = nullptr;
  std::vector<char> outbuf_;
};

class Reader final : public io::ReadCloser {
 public:
  explicit Reader(io::Reader& src) : src_(src), in_(ZSTD_DStreamInSize()) {}
  ~Reader() override { ZSTD_freeDCtx(dctx_); }

  Status Init() {
    dctx_ = ZSTD_createDCtx();
    if (dctx_ == nullptr) return platform::Unexpected(Error::New("zstd: cannot create decoder"));
    return platform::Ok();
  }

  // Returns as soon as any byte is decoded, so a read may give fewer bytes than buf holds; an
  // empty buf returns 0 without touching the decoder.
  Result<size_t> Read(std::span<char> buf) override {
    if (err_) return platform::Unexpected(err_);
    if (buf.empty()) return 0;
    ZSTD_outBuffer out{buf.data(), buf.size(), 0};
    for (;;) {
      // The codec goes first: it may hold output from input it already took.
      ZSTD_inBuffer in{in_.data(), end_, start_};
      size_t rc = ZSTD_decompressStream(dctx_, &out, &in);
      if (ZSTD_isError(rc)) return Fail(CodecError(rc));
      // Any consumed byte marks a frame as open until rc reports one fully ended and flushed.
      if (in.pos > start_) in_frame_ = true;
      start_ = in.pos;
      if (rc == 0) in_frame_ = false;  // a frame ended and is fully flushed
      if (out.pos > 0) return out.pos;
      if (start_ < end_) continue;
      // With the source exhausted and nothing buffered, leftover frame input means truncation
      // (ErrUnexpectedEOF); otherwise a clean ErrEOF. Both stick in err_.
      if (src_eof_) return Fail(in_frame_ ? Error(io::ErrUnexpectedEOF) : Error(io::ErrEOF));
      auto n = src_.Read(in_);
      if (!n) {
        if (!platform::Is(n.error(), io::ErrEOF)) return Fail(n.error());
        src_eof_ = true;
        // Loops once more with empty input so the decoder can flush output it still holds before
        // EOF is reported.
        start_ = end_ = 0;
        continue;
      }
      start_ = 0;
      end_ = *n;
    }
  }

  // Frees the decoder but not src_; later Reads fail with "reader closed" unless an earlier error
  // was kept.
  Status Close() override {
    ZSTD_freeDCtx(dctx_);
    dctx_ = nullptr;
    if (!err_) err_ = Error::New("zstd: reader closed");
    return platform::Ok();
  }

 private:
  Result<size_t> Fail(Error e) {
    err_ = e;
    return platform::Unexpected(std::move(e));
  }

  io::Reader& src_;
  ZSTD_DCtx* dctx_ = nullptr;
  std::vector<char> in_;
  size_t start_ = 0, end_ = 0;  // unread input is in_[start_, end_)
  bool in_frame_ = false;       // input was taken since the last frame end
  bool src_eof_ = false;
  Error err_;  // sticky
};

}  // namespace

// Example: 5 maps to 3, 9 to 7, 10 and above to 11, and anything below 3, negatives included, to
// 1.
int EncoderLevel(int level) {
  // Four speeds, each at the libzstd level of about the same ratio and speed.
  if (level < 3) return 1;   // fastest
  if (level < 6) return 3;   // default
  if (level < 10) return 7;  // better compression
  return 11;                 // best compression
}

Result<std::unique_ptr<io::WriteCloser>> NewWriter(io::Writer& out, int encoder_level) {
  auto w = std::make_unique<Writer>(out);
  PW_TRY(w->Init(encoder_level));
  return w;
}

Result<std::unique_ptr<io::ReadCloser>> NewReader(io::Reader& src) {
  auto r = std::make_unique<Reader>(src);
  PW_TRY(r->Init());
  return r;
}

std::unique_ptr<io::ReadCloser> ReadCloserLevel(std::unique_ptr<io::ReadCloser> src, int level) {
  return compression::NewCompressingStream(
      std::move(src), [level](io::Writer& out) { return NewWriter(out, EncoderLevel(level)); });
}

Result<std::unique_ptr<io::ReadCloser>> UnzipReadCloser(std::unique_ptr<io::ReadCloser> src) {
  auto zr = NewReader(*src);
  if (!zr) {
    src->Close().IgnoreError();  // the header's error is the one to report
    return platform::Unexpected(zr.error());
  }
  io::ReadCloser* decompressor = zr->get();
  // Closing the result closes the decoder first, then src, and returns only src's error.
  return std::make_unique<io::FuncReadCloser>(std::move(*zr), [decompressor, src = std::move(src)]() -> Status {
    decompressor->Close().IgnoreError();  // frees the decoder; it cannot fail
    return src->Close();
  });
}

}  // namespace quarrystack::compression::zstd
