/*
 * Implements the stream helpers and adapters declared in io.h. The copying helpers call Read in a
 * loop until ErrEOF, which they treat as the normal end and not a failure. BufferedReader and
 * BufferedWriter keep a window into a fixed vector and store the first error from the underlying
 * stream, so later calls repeat it instead of touching that stream again.
 */
#include "platform/io.h"

#include <algorithm>
#include <cstring>

namespace platform::io {
namespace {
// Used as Copy's buffer size and as the cap on ReadAll's chunk growth.
constexpr size_t kCopyBuffer = 64 * 1024;
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  // The chunk doubles each round (4096, 8192, … 65536) and then stays, so small bodies allocate
  // little and large ones need fewer reads.
  size_t chunk = 4096;
  for (;;) {
    size_t old = out.size();
    // Reads straight into the string's grown tail, then shrinks it to the bytes actually read. On
    // an error it shrinks back to old, dropping the unfilled space.
    out.resize(old + chunk);
    auto n = r.Read(std::span<char>(out.data() + old, chunk));
    if (!n) {
      out.resize(old);
      if (Is(n.error(), ErrEOF)) return out;
      return Unexpected(n.error());
    }
    out.resize(old + *n);
    if (chunk < kCopyBuffer) chunk *= 2;
  }
}

Status ReadFull(Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      // Nothing read yet reports a clean ErrEOF; any bytes already read turn the end into
      // ErrUnexpectedEOF.
      if (Is(n.error(), ErrEOF)) return Unexpected(got == 0 ? Error(ErrEOF) : Error(ErrUnexpectedEOF));
      return Unexpected(n.error());
    }
    got += *n;
  }
  return Ok();
}

Result<uint64_t> Copy(Writer& w, Reader& r) {
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  uint64_t total = 0;
  for (;;) {
    auto n = r.Read(std::span<char>(buf.get(), kCopyBuffer));
    if (!n) {
      if (Is(n.error(), ErrEOF)) return total;
      return Unexpected(n.error());
    }
    PW_TRY(w.Write(std::string_view(buf.get(), *n)));
    total += *n;
  }
}

Result<uint64_t> CopyN(Writer& w, Reader& r, uint64_t n) {
  LimitedReader lr(r, n);
  uint64_t copied = PW_TRY(Copy(w, lr));
  // LimitedReader gives ErrEOF both when n bytes are done and when r ends early, so comparing
  // copied with n tells the two apart.
  if (copied < n) return Unexpected(ErrEOF);
  return copied;
}

Result<size_t> BytesReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  // An empty buffer returns 0 even at the end, as the Reader contract requires.
  if (pos_ >= data_.size()) return Unexpected(ErrEOF);
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

BufferedReader::BufferedReader(Reader& r, size_t size) : r_(r), buf_(size) {}

Status BufferedReader::Fill() {
  // Moves the unread bytes to the front so the whole tail is free. For example, start 1000 and end
  // 4096 move 3096 bytes, and end becomes 3096.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // Once an error is stored, r_ is never read again.
  if (err_) return Unexpected(err_);
  auto n = r_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  if (!n) {
    err_ = n.error();
    return Unexpected(err_);
  }
  end_ += *n;
  return Ok();
}

Result<size_t> BufferedReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (start_ == end_) {
    if (err_) return Unexpected(err_);
    // Large reads bypass the buffer.
    if (buf.size() >= buf_.size()) {
      auto n = r_.Read(buf);
      if (!n) err_ = n.error();
      return n;
    }
    if (Status filled = Fill(); !filled && start_ == end_) return Unexpected(filled.error());
  }
  size_t n = std::min(buf.size(), end_ - start_);
  std::memcpy(buf.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

Result<std::string_view> BufferedReader::Peek(size_t n) {
  // A peek larger than the buffer could never be satisfied, however much is read.
  if (n > buf_.size()) return Unexpected(ErrBufferFull);
  while (end_ - start_ < n) {
    Status filled = Fill();
    if (filled) continue;
    // At the end of the data, the loop stops and returns a shorter view. Because err_ is sticky,
    // later Fills fail immediately.
    if (Is(filled.error(), ErrEOF)) break;
    return Unexpected(filled.error());
  }
  return std::string_view(buf_.data() + start_, std::min(n, end_ - start_));
}

BufferedWriter::BufferedWriter(Writer& w, size_t size) : w_(w), buf_(size) {}

Status BufferedWriter::Write(std::string_view data) {
  if (err_) return Unexpected(err_);
  while (!data.empty()) {
    // The write bypasses the buffer only when it is empty, so buffered bytes are never overtaken.
    if (n_ == 0 && data.size() >= buf_.size()) {
      // Nothing buffered and a large write: pass it straight through.
      if (auto s = w_.Write(data); !s) {
        err_ = s.error();
        return s;
      }
      return Ok();
    }
    size_t k = std::min(data.size(), buf_.size() - n_);
    std::memcpy(buf_.data() + n_, data.data(), k);
    n_ += k;
    data.remove_prefix(k);
    // A full buffer is flushed, and a failure there becomes the sticky error.
    if (n_ == buf_.size()) PW_TRY(Flush());
  }
  return Ok();
}

Status BufferedWriter::Flush() {
  if (err_) return Unexpected(err_);
  if (n_ == 0) return Ok();
  if (auto s = w_.Write(std::string_view(buf_.data(), n_)); !s) {
    err_ = s.error();
    return s;
  }
  n_ = 0;
  return Ok();
}

Status MultiWriter::Write(std::string_view data) {
  // Writers after the first failing one do not receive this data.
  for (Writer* w : writers_) PW_TRY(w->Write(data));
  return Ok();
}

Result<size_t> LimitedReader::Read(std::span<char> buf) {
  if (left_ == 0) return Unexpected(ErrEOF);
  // Clamps the request to what is left. The cast cannot truncate, because left_ is smaller than
  // buf.size() here.
  if (buf.size() > left_) buf = buf.first(static_cast<size_t>(left_));
  auto n = r_.Read(buf);
  if (n) left_ -= *n;
  return n;
}

Result<size_t> TeeReader::Read(std::span<char> buf) {
  auto n = r_.Read(buf);
  // If the write fails, the read reports that error even though the bytes were already taken from
  // r_.
  if (n && *n > 0) PW_TRY(w_.Write(std::string_view(buf.data(), *n)));
  return n;
}

Status FuncReadCloser::Close() {
  // closed_ is set before the action runs, so the action runs once even when it fails.
  if (closed_) return Ok();
  closed_ = true;
  return close_ ? close_() : Ok();
}

std::unique_ptr<ReadCloser> NopCloser(std::unique_ptr<Reader> r) {
  return std::make_unique<FuncReadCloser>(std::move(r), nullptr);
}

}  // namespace platform::io
