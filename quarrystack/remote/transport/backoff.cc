#include "quarrystack/remote/transport/backoff.h"

#include <mutex>
#include <random>

#include "platform/temporary.h"

namespace quarrystack::remote::transport {

using platform::Error;
using platform::Status;

namespace {

// The address of this object is the key of the no-retry mark.
constexpr char kNoRetryKey = 0;

std::chrono::nanoseconds Jitter(std::chrono::nanoseconds d, double max_factor, const RandomFunc& random) {
  double r = random ? random() : DefaultRandom();
  return d + std::chrono::nanoseconds(static_cast<int64_t>(r * max_factor * static_cast<double>(d.count())));
}

}  // namespace

double DefaultRandom() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  std::lock_guard<std::mutex> lock(mu);
  return dist(gen);
}

std::chrono::nanoseconds Backoff::Step(const RandomFunc& random) {
  if (Steps < 1) {
    if (Jitter > 0) return transport::Jitter(Duration, Jitter, random);
    return Duration;
  }
  --Steps;
  std::chrono::nanoseconds d = Duration;
  if (Factor != 0) {
    Duration = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(Duration.count()) * Factor));
    if (Cap.count() > 0 && Duration > Cap) {
      Duration = Cap;
      Steps = 0;
    }
  }
  if (Jitter > 0) d = transport::Jitter(d, Jitter, random);
  return d;
}

Status Retry(const std::function<Status()>& f, const Predicate& p, Backoff backoff, const platform::ContextPtr& ctx,
             const BackoffEnv& env) {
  if (!f) return platform::Unexpected(Error::New("nil f passed to retry"));
  if (!p) return platform::Unexpected(Error::New("nil p passed to retry"));
  if (backoff.Steps < 1) backoff.Steps = 1;
  Status outcome;
  while (backoff.Steps > 0) {
    outcome = f();
    if (!p(platform::ErrorOf(outcome))) break;
    if (backoff.Steps == 1) break;
    std::chrono::nanoseconds d = backoff.Step(env.random);
    Status slept = env.sleep ? env.sleep(ctx, d) : platform::SleepFor(ctx, d);
    if (!slept) break;
  }
  return outcome;
}

bool IsTemporary(const Error& err) {
  if (platform::Is(err, platform::ErrDeadlineExceeded)) return false;
  return platform::DeclaredTemporary(err).value_or(false);
}

platform::ContextPtr Never(const platform::ContextPtr& ctx) { return platform::WithValue(ctx, &kNoRetryKey, true); }

bool Ever(const platform::ContextPtr& ctx) { return ctx == nullptr || ctx->Value(&kNoRetryKey) == nullptr; }

}  // namespace quarrystack::remote::transport
