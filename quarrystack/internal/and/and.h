// A readable stream joined to a separate close action: reading reads the
// transformed stream, closing closes whatever it was made from.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "platform/error.h"
#include "platform/io.h"

// The package is named `and`, which C++ reserves as an alternative token for
// `&&`, so its namespace carries a trailing underscore.
namespace quarrystack::internal::and_ {

using CloseFunc = std::move_only_function<platform::Status()>;

// Reads from `reader`; Close runs `close_func` once and returns its result
// (later calls return an empty Status). The reader is destroyed before the
// close action, so the reader may refer to a stream the action owns.
// Not safe for concurrent use.
class ReadCloser final : public platform::io::ReadCloser {
 public:
  // REQUIRES: reader != nullptr. close_func may be empty (closing does nothing).
  ReadCloser(std::unique_ptr<platform::io::Reader> reader, CloseFunc close_func)
      : close_func_(std::move(close_func)), reader_(std::move(reader)) {}

  platform::Result<size_t> Read(std::span<char> buf) override { return reader_->Read(buf); }
  platform::Status Close() override;

 private:
  // Declared first so that it is destroyed after reader_.
  CloseFunc close_func_;
  std::unique_ptr<platform::io::Reader> reader_;
  bool closed_ = false;
};

}  // namespace quarrystack::internal::and_
