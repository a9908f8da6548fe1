// The library's own log sinks: warnings, progress and debug messages.
//
// Every sink discards what it is given until an output is attached, and this
// program attaches none, so the library prints nothing. Tests attach a
// writer to see the messages.
//
// Safe for concurrent use.
#pragma once

#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "platform/io.h"

namespace quarrystack::logs {

class Logger {
 public:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes msg as one line (a line feed is added when missing). Write errors
  // are dropped: logging never fails an operation.
  void Print(std::string_view msg);
  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    if (!Enabled()) return;
    Print(fmt::format(format, std::forward<Args>(args)...));
  }

  // Attaches an output, or detaches it with nullptr. *w must stay alive
  // until it is detached again.
  void SetOutput(platform::io::Writer* w);
  // Whether an output is attached.
  bool Enabled() const;

 private:
  mutable std::mutex mu_;
  platform::io::Writer* out_ = nullptr;  // guarded by mu_
};

Logger& Warn();
Logger& Progress();
Logger& Debug();

}  // namespace quarrystack::logs
