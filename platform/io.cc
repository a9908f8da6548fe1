#include "platform/io.h"

#include <algorithm>
#include <cstring>

namespace platform::io {
namespace {
constexpr size_t kCopyBuffer = 64 * 1024;
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  size_t chunk = 4096;
  for (;;) {
    size_t old = out.size();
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
  if (copied < n) return Unexpected(ErrEOF);
  return copied;
}

Result<size_t> BytesReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (pos_ >= data_.size()) return Unexpected(ErrEOF);
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

BufferedReader::BufferedReader(Reader& r, size_t size) : r_(r), buf_(size) {}

Error BufferedReader::Fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (err_) return err_;
  auto n = r_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  if (!n) {
    err_ = n.error();
    return err_;
  }
  end_ += *n;
  return Error();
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
    if (Error e = Fill(); e && start_ == end_) return Unexpected(e);
  }
  size_t n = std::min(buf.size(), end_ - start_);
  std::memcpy(buf.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

std::pair<std::string_view, Error> BufferedReader::Peek(size_t n) {
  Error err;
  size_t want = std::min(n, buf_.size());
  while (end_ - start_ < want) {
    if (Error e = Fill()) {
      err = e;
      break;
    }
  }
  size_t have = std::min(n, end_ - start_);
  if (!err && have < n) err = Error::New("bufio: buffer full");
  return {std::string_view(buf_.data() + start_, have), have < n ? err : Error()};
}

std::pair<std::string, Error> BufferedReader::ReadUntil(char delim) {
  std::string out;
  for (;;) {
    const char* b = buf_.data() + start_;
    const char* hit = static_cast<const char*>(std::memchr(b, delim, end_ - start_));
    if (hit != nullptr) {
      size_t n = static_cast<size_t>(hit - b) + 1;
      out.append(b, n);
      start_ += n;
      return {std::move(out), Error()};
    }
    out.append(b, end_ - start_);
    start_ = end_;
    if (Error e = Fill()) {
      if (start_ == end_) return {std::move(out), e};
    }
  }
}

BufferedWriter::BufferedWriter(Writer& w, size_t size) : w_(w), buf_(size) {}

Status BufferedWriter::Write(std::string_view data) {
  if (err_) return Unexpected(err_);
  while (!data.empty()) {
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
  for (Writer* w : writers_) PW_TRY(w->Write(data));
  return Ok();
}

Result<size_t> LimitedReader::Read(std::span<char> buf) {
  if (left_ == 0) return Unexpected(ErrEOF);
  if (buf.size() > left_) buf = buf.first(static_cast<size_t>(left_));
  auto n = r_.Read(buf);
  if (n) left_ -= *n;
  return n;
}

Result<size_t> TeeReader::Read(std::span<char> buf) {
  auto n = r_.Read(buf);
  if (n && *n > 0) PW_TRY(w_.Write(std::string_view(buf.data(), *n)));
  return n;
}

Status FuncReadCloser::Close() {
  if (closed_) return Ok();
  closed_ = true;
  return close_ ? close_() : Ok();
}

std::unique_ptr<ReadCloser> NopCloser(std::unique_ptr<Reader> r) {
  return std::make_unique<FuncReadCloser>(std::move(r), nullptr);
}

}  // namespace platform::io
