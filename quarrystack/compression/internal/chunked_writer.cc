/*
 * Stages writes into a fixed-size chunk and passes each full chunk to Encode, then the remainder
 * on Close; Flush keeps the first failure in err_.
 */
#include "quarrystack/compression/internal/chunked_writer.h"

#include <algorithm>
#include <cstring>

namespace quarrystack::compression::internal {

platform::Status ChunkedWriter::Write(std::string_view data) {
  if (err_) return platform::Unexpected(err_);
  while (!data.empty()) {
    // With a 65536-byte chunk holding 65000 bytes, a 1000-byte write stages 536, flushes, then
    // stages the other 464.
    size_t k = std::min(data.size(), chunk_.size() - staged_);
    std::memcpy(chunk_.data() + staged_, data.data(), k);
    staged_ += k;
    data.remove_prefix(k);
    if (staged_ == chunk_.size()) {
      if (auto s = Flush(false); !s) return s;
    }
  }
  return platform::Ok();
}

platform::Status ChunkedWriter::Close() {
  if (closed_) return platform::Ok();
  closed_ = true;
  // A kept error skips the final Encode, but Release still runs.
  platform::Status s = err_ ? platform::Unexpected(err_) : Flush(true);
  Release();
  return s;
}

platform::Status ChunkedWriter::Flush(bool last) {
  std::string_view chunk(chunk_.data(), staged_);
  staged_ = 0;
  platform::Status s = Encode(chunk, last);
  if (!s) err_ = s.error();
  return s;
}

}  // namespace quarrystack::compression::internal
