// The push's progress for a person watching a terminal: one line, redrawn in
// place with "\r", such as "Pushing: 512.0 MiB / 1.0 GiB, 85.3 MiB/s", and
// ended when the push ends. The `create` handler attaches it only when the
// logger's output is a terminal, so logs of CI runs stay as they are.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "quarrystack/image/update.h"
#include "quarrystack/remote/options.h"

namespace container {

// A byte count for people: whole bytes below 1 KiB ("1023 B"), otherwise
// one decimal in the largest binary unit, up to TiB, that keeps the number
// at least 1 ("1.0 KiB", "512.0 MiB", "1.5 GiB"). Negative counts keep
// their sign.
std::string FormatBytes(int64_t bytes);

// The progress line's text: "Pushing: <done> / <total>, <rate>/s", the
// counts by FormatBytes; the rate is rounded down to whole bytes per second.
std::string FormatPushProgress(int64_t complete, int64_t total, double bytes_per_second);

// Draws the updates of a push (remote::WithProgress) on the logger's output
// with platform::log::WriteRaw: "\r", the line, and blanks over whatever is
// left of a longer line drawn before. The first update is drawn at once,
// later ones at most once per `interval` (a push sends an update for every
// read of an upload, far more than a terminal needs) and whenever the push
// is complete. The rate is the average since the first update. Close draws
// the last state and ends the line with "\n", once; nothing is written when
// no update came. Error updates change nothing on the line.
//
// A line can be held back (Hold) while other lines are still to be written
// before it (a push started beside the archive): updates are taken in but
// nothing is drawn, and a Close waits, until Release. A line that was held
// draws the count of its first drawing (at Release, or at the first update
// after it) as done, and leaves those bytes out of the rate: they were sent
// over a time the line did not see.
//
// Safe for concurrent use.
class PushProgressLine final : public quarrystack::remote::UpdateSink {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit PushProgressLine(Clock clock = std::chrono::steady_clock::now,
                            std::chrono::milliseconds interval = std::chrono::milliseconds(250));

  void Send(const quarrystack::image::Update& update) override;
  void Close() override;

  // Holds the line back until Release; REQUIRES: no update drawn yet.
  void Hold();
  // Draws what came while the line was held, and a Close that came. Does
  // nothing on a line not held.
  void Release();

 private:
  // REQUIRES: mu_ is held.
  void DrawLocked(std::chrono::steady_clock::time_point now);
  // REQUIRES: mu_ is held.
  void CloseLocked(std::chrono::steady_clock::time_point now);

  // Constant after construction.
  const Clock clock_;
  const std::chrono::milliseconds interval_;

  std::mutex mu_;
  // Guarded by mu_.
  std::optional<std::chrono::steady_clock::time_point> start_;  // the first update's time
  std::chrono::steady_clock::time_point last_draw_;
  int64_t total_ = 0;
  int64_t complete_ = 0;
  size_t width_ = 0;  // length of the line drawn last
  bool closed_ = false;
  bool held_ = false;
  bool held_update_ = false;  // an update came while held
  bool held_close_ = false;   // Close came while held
  bool was_held_ = false;
  int64_t rate_base_ = 0;  // bytes done at the first drawing of a line that was held, not in the rate
};

}  // namespace container
