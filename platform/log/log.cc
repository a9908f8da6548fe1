/*
 * Writes timestamped log lines under one process-wide mutex, to standard error or to a writer
 * installed with SetOutput. Print and Fatal go through Output, which stamps the line with the
 * installed clock or local time, while WriteRaw adds no stamp. ScopedCapture installs an in-memory
 * sink, and optionally a fixed clock, and puts back the previous writer and clock when destroyed,
 * so nested captures must end in reverse order.
 */
#include "platform/log/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/log/internal/terminal.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace platform::log {
namespace {

class StderrWriter final : public io::Writer {
 public:
  Status Write(std::string_view data) override {
    // Loops because write may take fewer bytes than asked; a zero or negative count returns an
    // error instead of spinning.
    while (!data.empty()) {
#ifdef _WIN32
      int n = ::_write(2, data.data(), static_cast<unsigned>(data.size()));
#else
      ssize_t n = ::write(2, data.data(), data.size());
#endif
      if (n <= 0) return Unexpected(Error::New("write to standard error failed"));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }
};

std::tm LocalNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

struct State {
  std::mutex mu;
  io::Writer* out = nullptr;  // Guarded by mu; nullptr means standard error.
  Clock clock;                // Guarded by mu; empty means LocalNow.
};

State& GetState() {
  static State* state = new State();  // never destroyed: usable during exit
  return *state;
}

// REQUIRES: s.mu is held.
io::Writer& OutputLocked(State& s) {
  static StderrWriter stderr_writer;
  return s.out ? *s.out : stderr_writer;
}

void Output(std::string_view msg) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  // Formatting and writing under the lock keeps the clock from being swapped mid-line and keeps
  // lines from different threads apart.
  std::string line = FormatLine(s.clock ? s.clock() : LocalNow(), msg);
  OutputLocked(s).Write(line).IgnoreError();
}

}  // namespace

std::string FormatLine(const std::tm& now, std::string_view msg) {
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", now.tm_year + 1900, now.tm_mon + 1,
                                 now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
  line.append(msg);
  // A message that already ends in a newline gets no second one; an empty message still yields a
  // stamped line.
  if (msg.empty() || msg.back() != '\n') line.push_back('\n');
  return line;
}

void Print(std::string_view msg) { Output(msg); }

void Fatal(std::string_view msg) {
  Output(msg);
  std::fflush(nullptr);
  // _Exit runs no destructors or exit handlers, so fflush(nullptr) first pushes out every buffered
  // C stream.
  std::_Exit(1);
}

bool IsTerminal() {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  // An installed writer never counts as a terminal, whatever standard error is.
  return s.out == nullptr && internal::StderrIsTerminal();
}

void WriteRaw(std::string_view text) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  OutputLocked(s).Write(text).IgnoreError();
}

io::Writer* SetOutput(io::Writer* w) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  io::Writer* prev = s.out;
  s.out = w;
  return prev;
}

Clock SetClock(Clock clock) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  Clock prev = std::move(s.clock);
  s.clock = std::move(clock);
  return prev;
}

class ScopedCapture::Sink final : public io::Writer {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    data_.append(data);
    return Ok();
  }
  std::string str() const {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  mutable std::mutex mu_;
  std::string data_;
};

ScopedCapture::ScopedCapture() : sink_(std::make_unique<Sink>()), clock_set_(false) {
  prev_out_ = SetOutput(sink_.get());
}

ScopedCapture::ScopedCapture(const std::tm& fixed_now) : sink_(std::make_unique<Sink>()), clock_set_(true) {
  prev_out_ = SetOutput(sink_.get());
  // The lambda holds its own copy of fixed_now, so every captured line shows that same time.
  prev_clock_ = SetClock([fixed_now] { return fixed_now; });
}

ScopedCapture::~ScopedCapture() {
  SetOutput(prev_out_);
  // The restored clock may be empty, which Output reads as local time.
  if (clock_set_) SetClock(std::move(prev_clock_));
}

std::string ScopedCapture::str() const { return sink_->str(); }

}  // namespace platform::log
