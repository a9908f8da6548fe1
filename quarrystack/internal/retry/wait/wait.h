// Exponential back-off schedules.
#pragma once

#include <chrono>
#include <functional>

namespace quarrystack::internal::retry::wait {

// Draws a real number uniformly from [0, 1). Implementations given to
// Backoff::Step must be safe to call from the calling thread.
using RandomFunc = std::function<double()>;

// A process-wide random source in [0, 1). Safe for concurrent use.
double DefaultRandom();

// A back-off schedule. Copy it to run a schedule; the copy advances.
struct Backoff {
  // The next wait.
  std::chrono::nanoseconds Duration{0};
  // Multiplies Duration after each step; 0 means no growth.
  double Factor = 0;
  // When above 0, each wait is lengthened by a random share of up to this fraction.
  double Jitter = 0;
  // The number of attempts left.
  int Steps = 0;
  // When above 0, Duration never grows beyond it (and reaching it ends the steps).
  std::chrono::nanoseconds Cap{0};

  // Gives the next wait and advances the schedule. `random` (DefaultRandom
  // when empty) draws the jitter share.
  std::chrono::nanoseconds Step(const RandomFunc& random = {});
};

}  // namespace quarrystack::internal::retry::wait
