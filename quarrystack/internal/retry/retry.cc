/*
 * Runs an operation under a back-off until a predicate rejects its error, and marks contexts whose
 * requests must not be retried.
 */
#include "quarrystack/internal/retry/retry.h"

#include "platform/temporary.h"

namespace quarrystack::internal::retry {

using platform::Error;

namespace {
// The address of this object is the key of the no-retry mark.
constexpr char kNoRetryKey = 0;
}  // namespace

Error Retry(const std::function<Error()>& f, const Predicate& p, Backoff backoff, const platform::ContextPtr& ctx,
            const Env& env) {
  if (!f) return Error::New("nil f passed to retry");
  if (!p) return Error::New("nil p passed to retry");
  // A back-off without steps still lets f run once.
  if (backoff.Steps < 1) backoff.Steps = 1;
  Error err;
  while (backoff.Steps > 0) {
    err = f();
    if (!p(err)) break;
    // No wait follows the last allowed run: with Steps 3, f runs three times with two waits
    // between the runs.
    if (backoff.Steps == 1) break;
    std::chrono::nanoseconds d = backoff.Step(env.random);
    platform::Status slept = env.sleep ? env.sleep(ctx, d) : platform::SleepFor(ctx, d);
    // A wait cut short by ctx ends the loop with the last run's error, not the context's.
    if (!slept) break;
  }
  return err;
}

bool IsTemporary(const Error& err) {
  if (platform::Is(err, platform::ErrDeadlineExceeded)) return false;
  return platform::DeclaredTemporary(err).value_or(false);
}

// The address of kNoRetryKey is the key, so no other key can match it.
platform::ContextPtr Never(const platform::ContextPtr& ctx) { return platform::WithValue(ctx, &kNoRetryKey, true); }

// A null context allows retries.
bool Ever(const platform::ContextPtr& ctx) { return ctx == nullptr || ctx->Value(&kNoRetryKey) == nullptr; }

}  // namespace quarrystack::internal::retry
