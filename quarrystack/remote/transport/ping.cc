/*
 * Pings a registry's /v2/ endpoint to learn which scheme answers and which authentication
 * challenge it presents. PingSingle sends one GET and turns the status into a PingResp or an
 * error. PingParallel runs two PingSingle calls on threads owned by a local Race: the primary
 * starts at once and the fallback starts later. The calling thread holds Race's mutex and sleeps
 * on its condition variable until a racer publishes a result. Leaving PingParallel destroys the
 * Race, which cancels both racers and joins them. Ping picks between the single and the raced form
 * from the registry's Scheme().
 */
#include "quarrystack/remote/transport/ping.h"

#include <array>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/io.h"
#include "platform/text/text.h"
#include "quarrystack/remote/transport/challenge.h"
#include "quarrystack/remote/transport/error.h"

namespace quarrystack::remote::transport {

namespace http = platform::http;

namespace {

// The two racers of PingParallel and what they hand back. The destructor
// cancels both and joins those that were started.
class Race {
 public:
  Race(const platform::ContextPtr& ctx, const name::Registry& registry, const http::TransportPtr& transport,
       const std::vector<std::string>& schemes)
      : registry_(registry), transport_(transport), schemes_(schemes) {
    // Each racer gets its own cancellable child of ctx, so cancelling the loser leaves the
    // caller's ctx untouched.
    for (size_t i = 0; i < 2; ++i) std::tie(ctxs_[i], cancels_[i]) = platform::WithCancel(ctx);
  }
  ~Race() {
    // Cancellation must come before the joins: a racer blocked in its request returns only once
    // its context is cancelled, so joining first would wait on the loser's transport.
    for (auto& cancel : cancels_) cancel(platform::Error());
    // racers_ holds only the threads that Start created, so a fallback that never started is not
    // joined.
    for (auto& racer : racers_) racer.join();
  }
  Race(const Race&) = delete;
  Race& operator=(const Race&) = delete;

  // REQUIRES: not started yet; called by the owning thread only.
  void Start(size_t i) {
    started_[i] = true;
    // The thread captures this, which stays valid because the destructor joins every thread before
    // the members go away.
    racers_.emplace_back([this, i] {
      // The request runs without mu_ held, so the waiting thread and the other racer are not
      // blocked for the length of a network call.
      auto result = PingSingle(ctxs_[i], registry_, transport_, schemes_[i]);
      std::lock_guard<std::mutex> lock(mu_);
      results_[i] = std::move(result);
      // Wakes PingParallel's wait. The result was stored under mu_, so the waiter cannot miss it
      // between checking and waiting.
      cv_.notify_all();
    });
  }
  bool started(size_t i) const { return started_[i]; }

  std::mutex& mu() { return mu_; }
  std::condition_variable& cv() { return cv_; }
  // REQUIRES: mu() held.
  std::optional<platform::Result<PingResp>> Take(size_t i) { return std::exchange(results_[i], std::nullopt); }

 private:
  // Constant after construction.
  const name::Registry& registry_;
  // These references point at PingParallel's parameters, which outlive the local Race.
  const http::TransportPtr& transport_;
  const std::vector<std::string>& schemes_;
  std::array<platform::ContextPtr, 2> ctxs_;
  std::array<platform::CancelFunc, 2> cancels_;

  // Owning thread only.
  std::array<bool, 2> started_{};
  std::vector<std::thread> racers_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::array<std::optional<platform::Result<PingResp>>, 2> results_;
};

}  // namespace

// Two errors with messages "a" and "b" give "a; b"; an empty list gives "".
std::string MultiErrors::Message() const {
  std::string out;
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0) out += "; ";
    out += errors_[i].Message();
  }
  return out;
}

platform::Result<PingResp> PingSingle(const platform::ContextPtr& ctx, const name::Registry& registry,
                                      const http::TransportPtr& transport, std::string_view scheme) {
  http::Request req;
  req.method = "GET";
  req.url = PW_TRY(http::ParseUrl(fmt::format("{}://{}/v2/", scheme, registry.RegistryStr())));
  req.ctx = ctx;
  http::Client client(transport);
  std::unique_ptr<http::Response> resp = PW_TRY(client.Do(std::move(req)));

  switch (resp->status_code) {
    case 200:
      // A 200 means no authentication is needed, so the body is left unread.
      return PingResp{.challenge = std::string(kAnonymousChallenge), .scheme = std::string(scheme)};
    case 401: {
      std::vector<AuthChallenge> challenges = ParseChallenges(*resp);
      // When no WWW-Authenticate value parses, the raw header is lower-cased and given back
      // without parameters. The tests show "=Odd" becoming "=odd", and a missing header giving "".
      if (challenges.empty()) {
        return PingResp{.challenge = platform::text::ToLower(resp->header.Get("WWW-Authenticate")),
                        .scheme = std::string(scheme)};
      }
      // The tests show "Negotiate" followed by "Basic" resolving to "basic".
      const AuthChallenge& picked = PickFromMultipleChallenges(challenges);
      return PingResp{.challenge = picked.scheme, .parameters = picked.parameters, .scheme = std::string(scheme)};
    }
    default:
      // With nothing accepted, CheckError always fails: it reads the body
      // and describes the status.
      return platform::Unexpected(CheckError(*resp).error());
  }
}

platform::Result<PingResp> PingParallel(const platform::ContextPtr& ctx, const name::Registry& registry,
                                        const http::TransportPtr& transport, const std::vector<std::string>& schemes,
                                        std::chrono::milliseconds fallback_delay) {
  // assert is compiled out under NDEBUG. Without it, a shorter vector would be indexed out of
  // range by the racers.
  assert(schemes.size() == 2);
  constexpr size_t kPrimary = 0, kFallback = 1;
  Race race(ctx, registry, transport, schemes);
  race.Start(kPrimary);
  // The deadline is fixed once, so repeated or spurious wakeups do not stretch the head start.
  const auto timer = platform::Clock::now() + fallback_delay;
  std::array<platform::Error, 2> errors;
  // Released before the race is joined (declared after it).
  std::unique_lock<std::mutex> lock(race.mu());
  for (;;) {
    // This is checked on each pass because wait_until returns both when the timer fires and
    // spuriously.
    if (!race.started(kFallback) && platform::Clock::now() >= timer) race.Start(kFallback);
    for (size_t i : {kPrimary, kFallback}) {
      auto result = race.Take(i);
      // nullopt means that racer has not finished yet.
      if (!result) continue;
      // On success the lock is released and then the Race destructor cancels and joins the other
      // racer before the caller sees the result.
      if (*result) return std::move(*result);
      errors[i] = std::move(result->error());
      // Both errors are present only once both racers have failed. The MultiErrors order is always
      // primary then fallback, whichever failed first.
      if (errors[kPrimary] && errors[kFallback]) {
        return platform::Unexpected(
            platform::Error::Make<MultiErrors>(std::vector<platform::Error>{errors[kPrimary], errors[kFallback]}));
      }
      // A primary that fails inside the head start brings the fallback forward instead of leaving
      // it to wait for the timer.
      if (i == kPrimary && !race.started(kFallback)) race.Start(kFallback);
    }
    if (race.started(kFallback)) {
      // Once the fallback is running there is no timer left, so only a racer's notify can wake
      // this wait. Waiting releases mu_ so the racers can publish.
      race.cv().wait(lock);
    } else {
      race.cv().wait_until(lock, timer);
    }
  }
}

platform::Result<PingResp> Ping(const platform::ContextPtr& ctx, const name::Registry& registry,
                                const http::TransportPtr& transport) {
  // Only a registry whose Scheme() is "http" races, with https as the primary and http as the
  // fallback.
  if (registry.Scheme() == "http") return PingParallel(ctx, registry, transport, {"https", "http"});
  return PingSingle(ctx, registry, transport, "https");
}

}  // namespace quarrystack::remote::transport
