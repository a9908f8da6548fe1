/*
 * Computes back-off waits and repeats an operation under them. Backoff::Step hands out the current
 * wait, then grows the next one by factor up to cap, and can add a random share of jitter. Retry
 * copies a Backoff, runs the operation and asks the predicate about each outcome, and sleeps for
 * each Step between runs through the injected or real clock. A private key's address marks
 * contexts under which requests must not be retried.
 */
#include "quarrystack/remote/transport/backoff.h"

#include <mutex>
#include <random>

#include "platform/temporary.h"

namespace quarrystack::remote::transport {

using platform::Status;

namespace {

// The address of this object is the key of the no-retry mark.
constexpr char kNoRetryKey = 0;

// Adds r*max_factor*d, truncated toward zero; e.g. d=100ms, max_factor 0.1, r 0.5 gives 105ms.
std::chrono::nanoseconds Jitter(std::chrono::nanoseconds d, double max_factor, const RandomFunc& random) {
  double r = random ? random() : DefaultRandom();
  return d + std::chrono::nanoseconds(static_cast<int64_t>(r * max_factor * static_cast<double>(d.count())));
}

}  // namespace

// One generator for the whole process, seeded once; the mutex serialises draws because the engine
// itself is not safe to share between threads.
double DefaultRandom() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  std::lock_guard<std::mutex> lock(mu);
  return dist(gen);
}

// A spent schedule (steps < 1) keeps giving its last duration unchanged, jittered afresh each
// time.
std::chrono::nanoseconds Backoff::Step(const RandomFunc& random) {
  if (steps < 1) {
    if (jitter > 0) return transport::Jitter(duration, jitter, random);
    return duration;
  }
  --steps;
  std::chrono::nanoseconds d = duration;
  if (factor != 0) {
    // Truncated to whole nanoseconds: 3ns at factor 1.5 becomes 4ns.
    duration = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(duration.count()) * factor));
    if (cap.count() > 0 && duration > cap) {
      // Reaching the cap zeroes steps, so later calls repeat the capped wait; 10ns at factor 10
      // with cap 50 gives 10, then 50 forever.
      duration = cap;
      steps = 0;
    }
  }
  // The wait given is the pre-growth duration; only it is jittered, never the stored duration.
  if (jitter > 0) d = transport::Jitter(d, jitter, random);
  return d;
}

Status Retry(const std::function<Status()>& f, const Predicate& p, Backoff backoff, const platform::ContextPtr& ctx,
             const BackoffEnv& env) {
  if (!f) return platform::Unexpected(platform::Error::New("retry: no operation given"));
  if (!p) return platform::Unexpected(platform::Error::New("retry: no retry condition given"));
  // Ensures f runs at least once even for an empty schedule.
  if (backoff.steps < 1) backoff.steps = 1;
  Status outcome;
  while (backoff.steps > 0) {
    outcome = f();
    if (!p(platform::ErrorOf(outcome))) break;
    // The last allowed run gets no wait after it: with 3 steps f runs 3 times with 2 waits.
    if (backoff.steps == 1) break;
    std::chrono::nanoseconds d = backoff.Step(env.random);
    Status slept = env.sleep ? env.sleep(ctx, d) : platform::SleepFor(ctx, d);
    // A failed sleep (a done context) ends the loop with the last run's outcome, not the sleep's
    // error.
    if (!slept) break;
  }
  return outcome;
}

bool IsTemporary(const platform::Error& err) {
  // Checked first so a deadline error is never retried, whatever the error declares.
  if (platform::Is(err, platform::ErrDeadlineExceeded)) return false;
  return platform::DeclaredTemporary(err).value_or(false);
}

platform::ContextPtr WithoutRetries(const platform::ContextPtr& ctx) { return platform::WithValue(ctx, &kNoRetryKey, true); }

// A null context allows retries; otherwise the mark is present when the key's lookup gives a
// value.
bool RetriesAllowed(const platform::ContextPtr& ctx) { return ctx == nullptr || ctx->Value(&kNoRetryKey) == nullptr; }

}  // namespace quarrystack::remote::transport
