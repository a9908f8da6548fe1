// The standard logger: every status and progress message of the program.
//
// One line per message on standard error, prefixed with the local date and
// time as "YYYY/MM/DD HH:MM:SS "; a line feed is added when the message does
// not end with one. The fatal forms write the line and end the process with
// status 1 without running any cleanup.
//
// Thread safety: all functions are safe for concurrent use; one mutex keeps
// lines whole.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "platform/io.h"

namespace platform::log {

// Gives the local broken-down time to stamp a line with.
using Clock = std::function<std::tm()>;

// Formats one log line: the prefix for `now`, the message, and a line feed
// unless the message ends with one.
std::string FormatLine(const std::tm& now, std::string_view msg);

void Print(std::string_view msg);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

[[noreturn]] void Fatal(std::string_view msg);

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// True when log lines reach a terminal: the logger writes to standard error
// (SetOutput has not redirected it) and standard error is a terminal (a
// console on Windows). Output meant only for a person watching, such as a
// status line redrawn in place, is shown only then.
bool IsTerminal();

// Writes text to the logger's output exactly as given: no prefix, no line
// feed added. For a status line redrawn in place with "\r"; the caller ends
// that line before the next log line. Shares the lock that keeps lines whole.
void WriteRaw(std::string_view text);

// Redirects the logger to w (nullptr: standard error) and returns the
// previous writer. REQUIRES: *w outlives its use by the logger. Write errors
// are ignored, as a logger cannot report them.
io::Writer* SetOutput(io::Writer* w);
// Replaces the clock (empty: the system's local time); returns the previous.
Clock SetClock(Clock clock);

// For tests: while alive, log lines go into a string and, when a time is
// given, are stamped with it. Restores the previous output and clock.
class ScopedCapture {
 public:
  ScopedCapture();
  explicit ScopedCapture(const std::tm& fixed_now);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  // Everything logged so far.
  std::string str() const;

 private:
  class Sink;
  std::unique_ptr<Sink> sink_;
  io::Writer* prev_out_;
  Clock prev_clock_;
  bool clock_set_;
};

}  // namespace platform::log
