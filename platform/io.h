// Byte streams: the reader, writer and closer interfaces that carry every
// file, layer, blob and HTTP body, and the small helpers around them.
//
// Contracts:
//  - Reader::Read fills at most buf.size() bytes and returns how many (> 0),
//    or an error. The end of the data is the error ErrEOF. A Read with an
//    empty buffer returns 0.
//  - Writer::Write writes all of data or returns an error.
//  - Closer::Close releases the stream; whoever opened a stream closes it on
//    every way out. Closing twice is allowed and returns an empty Status.
// Implementations are not safe for concurrent use unless they say so.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::io {

inline constexpr SentinelError ErrEOF{"EOF"};
inline constexpr SentinelError ErrUnexpectedEOF{"unexpected EOF"};
inline constexpr SentinelError ErrClosedPipe{"read or write on a closed pipe"};
inline constexpr SentinelError ErrShortWrite{"short write"};
inline constexpr SentinelError ErrBufferFull{"peek larger than the read buffer"};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Status Close() = 0;
};

class ReadCloser : public Reader, public Closer {};
class WriteCloser : public Writer, public Closer {};

// A reader that can show upcoming bytes without consuming them.
class PeekReader : public Reader {
 public:
  // The next n bytes without consuming them, valid until the next call on
  // the reader; fewer when the data ends first (the end is not an error
  // here). Fails when reading fails, and, for a reader with a buffer of
  // limited size, when n exceeds it (ErrBufferFull).
  virtual Result<std::string_view> Peek(size_t n) = 0;
};

// Opens a fresh stream over the same data each time it is called.
using Opener = std::function<Result<std::unique_ptr<ReadCloser>>()>;

// Reads until the end; ErrEOF is not an error here.
Result<std::string> ReadAll(Reader& r);
// Fills buf completely: ErrEOF when nothing was read, ErrUnexpectedEOF when
// the data ended part-way.
Status ReadFull(Reader& r, std::span<char> buf);
// Copies until r's end; returns the byte count.
Result<uint64_t> Copy(Writer& w, Reader& r);
// Copies exactly n bytes; ErrEOF if r ends early (after what was copied).
Result<uint64_t> CopyN(Writer& w, Reader& r, uint64_t n);

// Reads from a string it owns (or a view whose data outlives it).
class BytesReader final : public ReadCloser {
 public:
  explicit BytesReader(std::string data) : owned_(std::move(data)), data_(owned_) {}
  static std::unique_ptr<BytesReader> View(std::string_view data) {
    auto r = std::make_unique<BytesReader>(std::string());
    r->data_ = data;
    return r;
  }
  Result<size_t> Read(std::span<char> buf) override;
  Status Close() override { return Ok(); }
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::string owned_;
  std::string_view data_;
  size_t pos_ = 0;
};

// Collects everything written into a string.
class StringWriter final : public WriteCloser {
 public:
  Status Write(std::string_view data) override {
    data_.append(data);
    return Ok();
  }
  Status Close() override { return Ok(); }
  const std::string& str() const { return data_; }
  std::string Take() { return std::move(data_); }

 private:
  std::string data_;
};

// Accepts and drops everything.
class DiscardWriter final : public Writer {
 public:
  Status Write(std::string_view) override { return Ok(); }
};

// Buffers reads from an underlying reader and offers Peek. *r must outlive
// it. A Peek larger than the buffer size fails with ErrBufferFull.
class BufferedReader final : public PeekReader {
 public:
  static constexpr size_t kDefaultSize = 4096;
  explicit BufferedReader(Reader& r, size_t size = kDefaultSize);
  Result<size_t> Read(std::span<char> buf) override;
  Result<std::string_view> Peek(size_t n) override;
  size_t Buffered() const { return end_ - start_; }

 private:
  // Reads once more into the buffer; a failure is also kept in err_.
  Status Fill();

  Reader& r_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  Error err_;  // sticky error from r_, reported once the buffer is drained
};

// Gathers small writes into writes of up to `size` bytes. Flush must be
// called at the end; after a failed write the error is sticky. *w must
// outlive it.
class BufferedWriter final : public Writer {
 public:
  explicit BufferedWriter(Writer& w, size_t size);
  Status Write(std::string_view data) override;
  Status Flush();

 private:
  Writer& w_;
  std::vector<char> buf_;
  size_t n_ = 0;
  Error err_;
};

// Writes every write to each of its writers in turn; stops at the first error.
class MultiWriter final : public Writer {
 public:
  explicit MultiWriter(std::vector<Writer*> writers) : writers_(std::move(writers)) {}
  Status Write(std::string_view data) override;

 private:
  std::vector<Writer*> writers_;
};

// Reads at most n bytes from r, then reports ErrEOF.
class LimitedReader final : public Reader {
 public:
  LimitedReader(Reader& r, uint64_t n) : r_(r), left_(n) {}
  Result<size_t> Read(std::span<char> buf) override;
  uint64_t Left() const { return left_; }

 private:
  Reader& r_;
  uint64_t left_;
};

// Writes to w everything it reads from r.
class TeeReader final : public Reader {
 public:
  TeeReader(Reader& r, Writer& w) : r_(r), w_(w) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  Reader& r_;
  Writer& w_;
};

// Adapts a reader and a close action into a ReadCloser: reading reads the
// (possibly transformed) stream, closing runs the action once (later calls
// return an empty Status). The action may own what the reader reads from:
// the reader is destroyed before the action, so it may refer to a stream the
// action's captures own. A null action makes Close do nothing.
// Not safe for concurrent use.
class FuncReadCloser final : public ReadCloser {
 public:
  using CloseFunc = std::move_only_function<Status()>;

  // REQUIRES: r != nullptr.
  FuncReadCloser(std::unique_ptr<Reader> r, CloseFunc close) : close_(std::move(close)), owned_(std::move(r)), r_(owned_.get()) {}
  // REQUIRES: *r outlives the FuncReadCloser.
  FuncReadCloser(Reader& r, CloseFunc close) : close_(std::move(close)), r_(&r) {}
  Result<size_t> Read(std::span<char> buf) override { return r_->Read(buf); }
  Status Close() override;

 private:
  // Declared first so that it is destroyed after the reader.
  CloseFunc close_;
  std::unique_ptr<Reader> owned_;
  Reader* r_;
  bool closed_ = false;
};

// Turns a reader into a ReadCloser whose Close does nothing.
std::unique_ptr<ReadCloser> NopCloser(std::unique_ptr<Reader> r);

}  // namespace platform::io
