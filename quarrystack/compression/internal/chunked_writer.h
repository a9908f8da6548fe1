// The input side shared by the gzip and zstd compressors.
#pragma once

#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"

namespace quarrystack::compression::internal {

// A WriteCloser that stages its input into chunks of a fixed size and hands
// the codec each full chunk, and on Close the last, shorter one. The codec
// thus sees the same sequence of calls for the same bytes, and produces the
// same output, whatever sizes the caller writes in.
//
// The first error (from Encode or Close) is kept: later writes and Close
// return it. Close a second time does nothing. Not safe for concurrent use.
class ChunkedWriter : public platform::io::WriteCloser {
 public:
  // REQUIRES: chunk_size > 0.
  explicit ChunkedWriter(size_t chunk_size) : chunk_(chunk_size) {}

  platform::Status Write(std::string_view data) final;
  // Encodes the staged bytes as the last chunk, then calls Release.
  platform::Status Close() final;

 protected:
  // Compresses chunk and writes out what the codec gives; `last` finishes
  // the compressed data.
  virtual platform::Status Encode(std::string_view chunk, bool last) = 0;
  // Frees the codec; called once by Close, after the last Encode or in its
  // place when an error is kept.
  virtual void Release() {}

 private:
  platform::Status Flush(bool last);

  std::vector<char> chunk_;
  size_t staged_ = 0;  // bytes in chunk_
  bool closed_ = false;
  platform::Error err_;  // sticky
};

}  // namespace quarrystack::compression::internal
