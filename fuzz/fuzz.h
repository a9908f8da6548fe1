// What the fuzz harnesses share: a check that stops the run when a promised
// property fails (the fuzzer records the input as a crash), and a reader that
// hands out its bytes in small pieces, so that parsers meet every read
// boundary.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/io.h"

namespace fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n%.*s\n", file, line, what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Stops the run when cond is false; detail (any text) is printed with it.
#define PW_FUZZ_CHECK(cond, detail)                                   \
  do {                                                                \
    if (!(cond)) ::fuzz::Fail(__FILE__, __LINE__, #cond, (detail));  \
  } while (0)

inline std::string_view View(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The message of a failed result, or "" for a success.
template <typename R>
std::string Message(const R& r) {
  return r.has_value() ? std::string() : r.error().Message();
}

// Reads `data` in pieces of 1 to `max_piece` bytes, the sizes drawn from the
// data itself so that one input always splits the same way. *data must
// outlive the reader.
class PieceReader final : public platform::io::Reader {
 public:
  explicit PieceReader(std::string_view data, size_t max_piece = 7) : data_(data), max_piece_(max_piece) {}

  platform::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    if (pos_ == data_.size()) return platform::Unexpected(platform::io::ErrEOF);
    size_t piece = 1 + static_cast<unsigned char>(data_[pos_]) % max_piece_;
    size_t n = std::min({buf.size(), piece, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t max_piece_;
  size_t pos_ = 0;
};

}  // namespace fuzz
