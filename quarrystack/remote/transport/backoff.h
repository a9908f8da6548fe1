// Exponential back-off schedules, repeating an operation under one, and the
// judgement of which errors are worth another attempt.
#pragma once

#include <chrono>
#include <functional>

#include "platform/context.h"
#include "platform/error.h"

namespace quarrystack::remote::transport {

// Draws a real number uniformly from [0, 1). Implementations given to
// Backoff::Step must be safe to call from the calling thread.
using RandomFunc = std::function<double()>;

// A process-wide random source in [0, 1). Safe for concurrent use.
double DefaultRandom();

// A back-off schedule. Copy it to run a schedule; the copy advances.
struct Backoff {
  // The next wait.
  std::chrono::nanoseconds duration{0};
  // Multiplies Duration after each step; 0 means no growth.
  double factor = 0;
  // When above 0, each wait is lengthened by a random share of up to this fraction.
  double jitter = 0;
  // The number of attempts left.
  int steps = 0;
  // When above 0, Duration never grows beyond it (and reaching it ends the steps).
  std::chrono::nanoseconds cap{0};

  // Gives the next wait and advances the schedule. `random` (DefaultRandom
  // when empty) draws the jitter share.
  std::chrono::nanoseconds Step(const RandomFunc& random = {});
};

// Says whether an attempt that ended with err (empty on success) should be
// repeated.
using Predicate = std::function<bool(const platform::Error& err)>;

// Sleeps for a span unless ctx is done first (then returns ctx's error).
using SleepFunc = std::function<platform::Status(const platform::ContextPtr& ctx, std::chrono::nanoseconds d)>;

// The clock and random source of a back-off; empty members mean the real
// ones (platform::SleepFor and DefaultRandom). Tests substitute both.
struct BackoffEnv {
  SleepFunc sleep;
  RandomFunc random;
};

// Runs f until p says no to its outcome, or the back-off's steps run out;
// gives the outcome of the last run. With n steps f runs at most n times,
// with the back-off's waits between runs; a back-off without steps still
// runs f once. The back-off is copied, so callers may share one. A wait ends
// early when ctx is done; the last run's outcome is given then.
platform::Status Retry(const std::function<platform::Status()>& f, const Predicate& p, Backoff backoff,
                       const platform::ContextPtr& ctx = platform::Context::Background(),
                       const BackoffEnv& env = {});

// False when err is, or wraps, the context deadline error; otherwise true
// when err itself (not what it wraps) declares itself temporary
// (platform::TemporaryError). No error is not temporary.
bool IsTemporary(const platform::Error& err);

// A context carrying the no-retry mark: requests made under it are sent once.
platform::ContextPtr WithoutRetries(const platform::ContextPtr& ctx);
// Whether ctx allows retries (carries no no-retry mark).
bool RetriesAllowed(const platform::ContextPtr& ctx);

}  // namespace quarrystack::remote::transport
