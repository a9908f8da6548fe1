/*
 * Tests the back-off arithmetic, Retry's run and wait counts, the temporary-error rule and the
 * no-retry mark. Retry tests inject a Recorder environment that logs each requested wait and draws
 * a fixed 0.5, so the expected waits are exact numbers. FakeNetError lets a test choose whether an
 * error declares itself temporary, and StatusOf turns an empty Error into success.
 */
#include "quarrystack/remote/transport/backoff.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/temporary.h"

namespace quarrystack::remote::transport {
namespace {

using platform::Error;
using std::chrono::nanoseconds;

// Implements TemporaryError so IsTemporary sees the chosen answer on the outer error.
class FakeNetError final : public platform::ErrorImpl, public platform::TemporaryError {
 public:
  explicit FakeNetError(bool temporary) : temporary_(temporary) {}
  std::string Message() const override { return "net"; }
  bool Temporary() const override { return temporary_; }

 private:
  bool temporary_;
};

Error Net(bool temporary) { return Error::Make<FakeNetError>(temporary); }

// An empty Error means success, so a case list can mix successes and failures.
platform::Status StatusOf(const Error& err) {
  if (err) return platform::Unexpected(err);
  return platform::Ok();
}

struct Recorder {
  std::vector<int64_t> sleeps;
  BackoffEnv env() {
    // Records the wait without sleeping, but still reports a done context the way the real sleep
    // would.
    return BackoffEnv{.sleep = [this](const platform::ContextPtr& ctx, nanoseconds d) -> platform::Status {
                 sleeps.push_back(d.count());
                 if (Error e = ctx->Err()) return platform::Unexpected(e);
                 return platform::Ok();
               },
               .random = [] { return 0.5; }};
  }
};

// With r=0.5 its waits are 105ms, then 300ms*1.05 = 315ms; three steps allow three runs.
const Backoff kDefault{.duration = nanoseconds(100'000'000), .factor = 3.0, .jitter = 0.1, .steps = 3};

TEST(RetryTest, RunsUntilPredicateSaysNoOrStepsRunOut) {
  struct Case {
    const char* name;
    // The error index points into results, clamped the same way, so a single entry stands for
    // every run.
    std::vector<Error> results;  // what successive runs give (the last repeats)
    Backoff backoff;
    int want_runs;
    std::vector<int64_t> want_sleeps;
    size_t want_error_index;
  };
  Error temp = Net(true), perm = Net(false);
  const std::vector<Case> cases = {
      {"success at once", {Error()}, kDefault, 1, {}, 0},
      {"permanent error at once", {perm}, kDefault, 1, {}, 0},
      {"temporary three times: three runs, waits 105 and 315 ms", {temp}, kDefault, 3, {105'000'000, 315'000'000}, 0},
      {"temporary then success", {temp, Error()}, kDefault, 2, {105'000'000}, 1},
      {"temporary then permanent", {temp, perm}, kDefault, 2, {105'000'000}, 1},
      {"no steps still runs once", {temp}, Backoff{}, 1, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    int runs = 0;
    // runs++ picks the next result and counts runs; past the end the last result repeats.
    Error err = platform::ErrorOf(Retry(
        [&] { return StatusOf(c.results[std::min<size_t>(runs++, c.results.size() - 1)]); }, IsTemporary, c.backoff,
        platform::Context::Background(), rec.env()));
    EXPECT_EQ(runs, c.want_runs);
    EXPECT_EQ(rec.sleeps, c.want_sleeps);
    EXPECT_TRUE(err.SameAs(c.results[std::min(c.want_error_index, c.results.size() - 1)]));
  }
}

TEST(RetryTest, SharedBackoffIsNotAdvanced) {
  Backoff b = kDefault;
  Recorder rec;
  // Retry takes the Backoff by value, so after three runs and two waits the caller's copy is
  // unchanged.
  Retry([] { return StatusOf(Net(true)); }, IsTemporary, b, platform::Context::Background(), rec.env()).IgnoreError();
  EXPECT_EQ(b.steps, 3);
  EXPECT_EQ(b.duration, kDefault.duration);
}

TEST(RetryTest, CancelledContextEndsTheWait) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // Cancelled before Retry starts, so the first real wait of at least 105ms returns at once.
  cancel(Error());
  int runs = 0;
  auto start = std::chrono::steady_clock::now();
  Error err = platform::ErrorOf(Retry([&] { ++runs; return StatusOf(Net(true)); }, IsTemporary, kDefault, ctx));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(err.Message(), "net");
  // 90ms is below the shortest possible first wait of kDefault, so passing shows the wait was cut
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
}

TEST(RetryTest, IsTemporary) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  const std::vector<Case> cases = {
      {"none", Error(), false},
      {"declares temporary", Net(true), true},
      {"declares permanent", Net(false), false},
      {"plain error", Error::New("x"), false},
      {"only the outer error is asked", platform::Wrap(Net(true), "ctx"), false},
      {"deadline exceeded", platform::ErrDeadlineExceeded, false},
      {"wraps deadline exceeded", platform::Wrap(platform::ErrDeadlineExceeded, "get"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTemporary(c.err), c.want);
  }
}

TEST(RetryTest, NeverMarksTheContextAndItsChildren) {
  auto bg = platform::Context::Background();
  EXPECT_TRUE(RetriesAllowed(bg));
  auto never = WithoutRetries(bg);
  EXPECT_FALSE(RetriesAllowed(never));
  auto [child, cancel] = platform::WithCancel(never);
  // A context derived from a marked one still forbids retries, and marking never changes the
  // parent.
  EXPECT_FALSE(RetriesAllowed(child));
  EXPECT_TRUE(RetriesAllowed(bg));
  cancel(Error());
}


TEST(BackoffTest, StepSequences) {
  struct Case {
    const char* name;
    Backoff b;
    double r;
    std::vector<int64_t> waits;  // successive Step results, ns
    int steps_after;
  };
  const std::vector<Case> cases = {
      {"defaults of the retrying transport, no jitter drawn",
       {.duration = nanoseconds(100'000'000), .factor = 3.0, .jitter = 0.1, .steps = 3},
       0.0, {100'000'000, 300'000'000, 900'000'000, 2'700'000'000}, 0},
      {"jitter lengthens each wait by wait*jitter*r, truncated",
       {.duration = nanoseconds(101), .factor = 2.0, .jitter = 0.5, .steps = 2},
       0.99, {150, 301, 603}, 0},
      {"factor 0 keeps the duration",
       {.duration = nanoseconds(7), .factor = 0, .steps = 2},
       0.5, {7, 7, 7}, 0},
      {"cap ends the steps when reached",
       {.duration = nanoseconds(10), .factor = 10, .steps = 5, .cap = nanoseconds(50)},
       0.5, {10, 50, 50}, 0},
      {"factor is truncated to whole nanoseconds",
       {.duration = nanoseconds(3), .factor = 1.5, .steps = 3},
       0.5, {3, 4, 6}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff b = c.b;
    std::vector<int64_t> got;
    // Every call draws the case's fixed r.
    for (size_t i = 0; i < c.waits.size(); ++i) got.push_back(b.Step([&] { return c.r; }).count());
    EXPECT_EQ(got, c.waits);
    EXPECT_EQ(b.steps, c.steps_after);
  }
}

TEST(BackoffTest, DefaultRandomStaysInRange) {
  // With no steps the duration never grows, so each wait is 1000ns plus under 1000ns of jitter.
  Backoff b{.duration = nanoseconds(1000), .jitter = 1.0};
  for (int i = 0; i < 1000; ++i) {
    auto d = b.Step();
    ASSERT_GE(d.count(), 1000);
    ASSERT_LT(d.count(), 2000);
  }
}

}  // namespace
}  // namespace quarrystack::remote::transport
