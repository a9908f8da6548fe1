/*
 * Turns byte counts into short text and draws a push's progress as one line rewritten in place.
 * Send stores the newest counts under mu_ and draws through DrawLocked in three cases: on the
 * first update, once interval_ has passed since last_draw_, or when complete_ reaches total_. Hold
 * sets a flag that makes Send and Close only record what came, and Release replays it. DrawLocked
 * derives the average rate from start_ and rate_base_, and pads the text over any longer line
 * drawn before.
 */
#include "container/push_progress.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace container {

std::string FormatBytes(int64_t bytes) {
  static constexpr std::array<std::string_view, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
  const bool negative = bytes < 0;
  // In double from the start: the magnitude of INT64_MIN has no int64_t.
  double value = std::fabs(static_cast<double>(bytes));
  // Short counts print the signed integer itself, so -5 gives "-5 B". The longer path adds the
  // sign back by hand because value holds only the magnitude.
  if (value < 1024) return fmt::format("{} B", bytes);
  size_t unit = 0;
  value /= 1024;
  // Division stops at TiB, so 3 PiB stays "3072.0 TiB" and never reaches a larger unit.
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{}{:.1f} {}", negative ? "-" : "", value, kUnits[unit]);
}

std::string FormatPushProgress(int64_t complete, int64_t total, double bytes_per_second) {
  // Zero or negative rates print as 0 B/s. The cast drops the fraction, so 1023.9 gives "1023 B".
  const int64_t rate = bytes_per_second > 0 ? static_cast<int64_t>(bytes_per_second) : 0;
  return fmt::format("Pushing: {} / {}, {}/s", FormatBytes(complete), FormatBytes(total), FormatBytes(rate));
}

PushProgressLine::PushProgressLine(Clock clock, std::chrono::milliseconds interval)
    : clock_(std::move(clock)), interval_(interval) {}

void PushProgressLine::Send(const quarrystack::image::Update& update) {
  if (update.error) return;
  const auto now = clock_();
  std::lock_guard lock(mu_);
  if (closed_) return;
  total_ = update.total;
  complete_ = update.complete;
  if (held_) {
    held_update_ = true;
    return;
  }
  if (!start_) {
    start_ = now;
    // A line released before its first update counts these bytes as sent before it was watched, so
    // they stay out of the rate.
    if (was_held_) rate_base_ = complete_;
    DrawLocked(now);
    return;
  }
  if (now - last_draw_ >= interval_ || complete_ == total_) DrawLocked(now);
}

void PushProgressLine::Close() {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (held_) {
    held_close_ = true;
    return;
  }
  CloseLocked(now);
}

void PushProgressLine::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
  was_held_ = true;
}

void PushProgressLine::Release() {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  if (!held_) return;
  held_ = false;
  if (held_update_) {
    start_ = now;
    rate_base_ = complete_;
    if (!held_close_) DrawLocked(now);
  }
  if (held_close_) CloseLocked(now);  // draws the last state
}

void PushProgressLine::CloseLocked(std::chrono::steady_clock::time_point now) {
  closed_ = true;
  if (!start_) return;
  DrawLocked(now);
  platform::log::WriteRaw("\n");
}

void PushProgressLine::DrawLocked(std::chrono::steady_clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - *start_).count();
  const double rate = seconds > 0 ? static_cast<double>(complete_ - rate_base_) / seconds : 0;
  std::string text = FormatPushProgress(complete_, total_, rate);
  const size_t width = text.size();
  // Pads only by the difference: a text 4 characters shorter than the last one gets 4 blanks.
  // width_ keeps the unpadded length, so the next comparison is against the real text.
  if (width < width_) text.append(width_ - width, ' ');
  width_ = width;
  platform::log::WriteRaw("\r" + text);
  last_draw_ = now;
}

}  // namespace container
