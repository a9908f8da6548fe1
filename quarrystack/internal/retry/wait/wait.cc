/*
 * Computes the successive waits of an exponential back-off, each optionally stretched by random
 * jitter, and supplies the default random source.
 */
#include "quarrystack/internal/retry/wait/wait.h"

#include <mutex>
#include <random>

namespace quarrystack::internal::retry::wait {
namespace {

std::chrono::nanoseconds Jitter(std::chrono::nanoseconds d, double max_factor, const RandomFunc& random) {
  double r = random ? random() : DefaultRandom();
  // Adds up to max_factor times d: with d 1s, Jitter 0.5 and r 0.2 the wait is 1.1s.
  return d + std::chrono::nanoseconds(static_cast<int64_t>(r * max_factor * static_cast<double>(d.count())));
}

}  // namespace

double DefaultRandom() {
  static std::mutex mu;
  // One engine is shared by every caller and seeded once, so the lock is taken around each draw.
  static std::mt19937_64 gen{std::random_device{}()};
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  std::lock_guard<std::mutex> lock(mu);
  return dist(gen);
}

std::chrono::nanoseconds Backoff::Step(const RandomFunc& random) {
  // With no steps left, Duration is returned unchanged and no further growth happens.
  if (Steps < 1) {
    if (Jitter > 0) return wait::Jitter(Duration, Jitter, random);
    return Duration;
  }
  --Steps;
  std::chrono::nanoseconds d = Duration;
  if (Factor != 0) {
    // Each step returns the current Duration and grows the next one: with 1s and Factor 2 the
    // steps return 1s, 2s, 4s.
    Duration = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(Duration.count()) * Factor));
    if (Cap.count() > 0 && Duration > Cap) {
      Duration = Cap;
      // Reaching the cap ends the steps, so Retry makes no further attempt after this wait.
      Steps = 0;
    }
  }
  if (Jitter > 0) d = wait::Jitter(d, Jitter, random);
  return d;
}

}  // namespace quarrystack::internal::retry::wait
