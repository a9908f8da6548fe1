#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "quarrystack/compression/gzip.h"

namespace quarrystack::compression::gzip {

namespace io = platform::io;
using platform::Error;
using platform::Result;
using platform::Status;

namespace {

constexpr size_t kInputBuffer = 32 * 1024;

// Header flags (RFC 1952, 2.3.1).
constexpr uint8_t kFlagHeaderCRC = 1 << 1;
constexpr uint8_t kFlagExtra = 1 << 2;
constexpr uint8_t kFlagName = 1 << 3;
constexpr uint8_t kFlagComment = 1 << 4;
constexpr uint8_t kFlagReserved = 0xe0;

uint32_t LE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// zlib's own gzip wrapper decodes a single member and reports its own
// messages; the member framing is parsed here so that consecutive members read
// as one stream with the gzip errors above, and zlib inflates the raw deflate
// data in between.
class Reader final : public io::ReadCloser {
 public:
  explicit Reader(io::Reader& src) : src_(src), in_(kInputBuffer) {}
  ~Reader() override { End(); }

  Status Init() {
    // Negative window bits: raw deflate data, no wrapper.
    if (int rc = inflateInit2(&zs_, -15); rc != Z_OK) return platform::Unexpected(platform::Errorf("gzip: {}", zError(rc)));
    initialised_ = true;
    return ReadHeader();
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (err_) return platform::Unexpected(err_);
    if (buf.empty()) return 0;
    for (;;) {
      if (member_done_) {
        if (auto s = ReadHeader(); !s) return Fail(s.error());
        member_done_ = false;
      }
      if (start_ == end_ && need_input_) {
        if (Status filled = Fill(); !filled) {
          return Fail(platform::Is(filled.error(), io::ErrEOF) ? Error(io::ErrUnexpectedEOF) : filled.error());
        }
      }
      zs_.next_in = reinterpret_cast<Bytef*>(in_.data() + start_);
      zs_.avail_in = static_cast<uInt>(end_ - start_);
      zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
      int rc = inflate(&zs_, Z_NO_FLUSH);
      start_ = end_ - zs_.avail_in;
      size_t n = static_cast<size_t>(reinterpret_cast<char*>(zs_.next_out) - buf.data());
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return Fail(platform::Errorf("gzip: invalid compressed data: {}", zs_.msg ? zs_.msg : zError(rc)));
      }
      // A full output buffer may leave output pending inside zlib: the next
      // round inflates before asking the source for more.
      need_input_ = zs_.avail_out != 0 || n == 0;
      crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(buf.data()), n);
      size_ += n;
      if (rc == Z_STREAM_END) {
        member_done_ = true;
        if (auto s = ReadTrailer(); !s) {
          // The bytes of this read belong to a member that failed its check:
          // they are handed out, and the failure is the next read's result.
          err_ = s.error();
          if (n > 0) return n;
          return platform::Unexpected(err_);
        }
      }
      if (n > 0) return n;
    }
  }

  Status Close() override {
    End();
    if (!err_) err_ = ErrClosed;
    return platform::Ok();
  }

 private:
  Result<size_t> Fail(Error e) {
    err_ = e;
    return platform::Unexpected(std::move(e));
  }

  // Refills the input buffer, keeping unread bytes.
  Status Fill() {
    if (start_ > 0) {
      std::copy(in_.begin() + static_cast<ptrdiff_t>(start_), in_.begin() + static_cast<ptrdiff_t>(end_), in_.begin());
      end_ -= start_;
      start_ = 0;
    }
    end_ += PW_TRY(src_.Read(std::span<char>(in_.data() + end_, in_.size() - end_)));
    return platform::Ok();
  }

  // Fills out from the buffered input and the source: ErrEOF when nothing at
  // all was there, ErrUnexpectedEOF when it ended part-way.
  Status ReadFull(std::span<uint8_t> out) {
    size_t got = 0;
    while (got < out.size()) {
      if (start_ == end_) {
        if (Status filled = Fill(); !filled) {
          if (!platform::Is(filled.error(), io::ErrEOF)) return filled;
          return platform::Unexpected(got == 0 ? Error(io::ErrEOF) : Error(io::ErrUnexpectedEOF));
        }
      }
      size_t k = std::min(out.size() - got, end_ - start_);
      std::copy_n(in_.data() + start_, k, reinterpret_cast<char*>(out.data()) + got);
      start_ += k;
      got += k;
    }
    return platform::Ok();
  }

  // As ReadFull, inside a header: the data may not end here.
  Status ReadInHeader(std::span<uint8_t> out, uLong& crc) {
    if (auto s = ReadFull(out); !s) {
      return platform::Unexpected(platform::Is(s.error(), io::ErrEOF) ? Error(io::ErrUnexpectedEOF) : s.error());
    }
    crc = crc32_z(crc, out.data(), out.size());
    return platform::Ok();
  }

  // Skips a zero-terminated field.
  Status SkipString(uLong& crc) {
    for (;;) {
      uint8_t c;
      if (auto s = ReadInHeader({&c, 1}, crc); !s) return s;
      if (c == 0) return platform::Ok();
    }
  }

  // Reads one member header (RFC 1952, 2.3) and readies the inflater. ErrEOF
  // means the data ended cleanly before it.
  Status ReadHeader() {
    std::array<uint8_t, 10> h;
    if (auto s = ReadFull(h); !s) return s;
    if (h[0] != 0x1f || h[1] != 0x8b || h[2] != Z_DEFLATED || (h[3] & kFlagReserved) != 0) {
      return platform::Unexpected(ErrHeader);
    }
    uint8_t flags = h[3];
    uLong crc = crc32_z(0, h.data(), h.size());
    if (flags & kFlagExtra) {
      std::array<uint8_t, 2> len;
      if (auto s = ReadInHeader(len, crc); !s) return s;
      std::array<uint8_t, 256> skip;
      for (size_t left = size_t{len[0]} | size_t{len[1]} << 8; left > 0;) {
        size_t k = std::min(left, skip.size());
        if (auto s = ReadInHeader({skip.data(), k}, crc); !s) return s;
        left -= k;
      }
    }
    if (flags & kFlagName) {
      if (auto s = SkipString(crc); !s) return s;
    }
    if (flags & kFlagComment) {
      if (auto s = SkipString(crc); !s) return s;
    }
    if (flags & kFlagHeaderCRC) {
      std::array<uint8_t, 2> want;
      uLong ignored = 0;
      if (auto s = ReadInHeader(want, ignored); !s) return s;
      if ((uint32_t{want[0]} | uint32_t{want[1]} << 8) != (crc & 0xffff)) return platform::Unexpected(ErrHeader);
    }
    if (int rc = inflateReset(&zs_); rc != Z_OK) return platform::Unexpected(platform::Errorf("gzip: {}", zError(rc)));
    crc_ = 0;
    size_ = 0;
    need_input_ = true;
    return platform::Ok();
  }

  // Reads the CRC-32 and the length modulo 2^32 that end a member.
  Status ReadTrailer() {
    std::array<uint8_t, 8> t;
    if (auto s = ReadFull(t); !s) {
      return platform::Unexpected(platform::Is(s.error(), io::ErrEOF) ? Error(io::ErrUnexpectedEOF) : s.error());
    }
    if (LE32(t.data()) != static_cast<uint32_t>(crc_) || LE32(t.data() + 4) != static_cast<uint32_t>(size_)) {
      return platform::Unexpected(ErrChecksum);
    }
    return platform::Ok();
  }

  void End() {
    if (initialised_) inflateEnd(&zs_);
    initialised_ = false;
  }

  io::Reader& src_;
  z_stream zs_{};
  bool initialised_ = false;
  std::vector<char> in_;
  size_t start_ = 0, end_ = 0;  // unread input is in_[start_, end_)
  bool member_done_ = false;    // the next read starts with a member header
  bool need_input_ = true;      // zlib has no output pending
  uLong crc_ = 0;               // of the current member's output so far
  uint64_t size_ = 0;
  Error err_;  // sticky
};

}  // namespace

Result<std::unique_ptr<io::ReadCloser>> NewReader(io::Reader& src) {
  auto r = std::make_unique<Reader>(src);
  PW_TRY(r->Init());
  return r;
}

}  // namespace quarrystack::compression::gzip
