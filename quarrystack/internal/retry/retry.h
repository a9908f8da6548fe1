// Repeating an operation under an exponential back-off, and the judgement
// of which errors are worth another attempt.
#pragma once

#include <chrono>
#include <functional>

#include "platform/context.h"
#include "platform/error.h"
#include "quarrystack/internal/retry/wait/wait.h"

namespace quarrystack::internal::retry {

using Backoff = wait::Backoff;

// Says whether an attempt that ended with err (empty on success) should be
// repeated.
using Predicate = std::function<bool(const platform::Error& err)>;

// Sleeps for a span unless ctx is done first (then returns ctx's error).
using SleepFunc = std::function<platform::Status(const platform::ContextPtr& ctx, std::chrono::nanoseconds d)>;

// The clock and random source of the back-off; empty members mean the real
// ones (platform::SleepFor and wait::DefaultRandom). Tests substitute both.
struct Env {
  SleepFunc sleep;
  wait::RandomFunc random;
};

// Runs f until p says no to its error, or the back-off's steps run out;
// gives the error of the last run. With n steps f runs at most n times, with
// the back-off's waits between runs; a back-off without steps still runs f
// once. The back-off is copied, so callers may share one. A wait ends early
// when ctx is done; the last run's error is given then.
platform::Error Retry(const std::function<platform::Error()>& f, const Predicate& p, Backoff backoff,
                      const platform::ContextPtr& ctx = platform::Context::Background(), const Env& env = {});

// False when err is, or wraps, the context deadline error; otherwise true
// when err itself (not what it wraps) declares itself temporary
// (platform::TemporaryError). No error is not temporary.
bool IsTemporary(const platform::Error& err);

// A context carrying the no-retry mark: requests made under it are sent once.
platform::ContextPtr Never(const platform::ContextPtr& ctx);
// Whether ctx allows retries (carries no no-retry mark).
bool Ever(const platform::ContextPtr& ctx);

}  // namespace quarrystack::internal::retry
