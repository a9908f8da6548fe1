/*
 * Table tests drive Backoff::Step with a fixed random draw and compare every returned wait and the
 * Steps left afterwards. A second test uses the default random source to check that jitter never
 * adds a whole Duration.
 */
#include "quarrystack/internal/retry/wait/wait.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarrystack::internal::retry::wait {
namespace {

using std::chrono::nanoseconds;

TEST(BackoffTest, StepSequences) {
  struct Case {
    const char* name;
    Backoff b;
    double r;
    std::vector<int64_t> waits;  // successive Step results, ns
    int steps_after;
  };
  // In the jitter case, 101 + 101*0.5*0.99 = 150.995 gives 150, 202 + 99.99 gives 301, and 404 +
  // 199.98 gives 603. The first case asks for one more wait than Steps, and the fourth call still
  // returns 2.7 s.
  const std::vector<Case> cases = {
      {"defaults of the retrying transport, no jitter drawn",
       {.Duration = nanoseconds(100'000'000), .Factor = 3.0, .Jitter = 0.1, .Steps = 3},
       0.0, {100'000'000, 300'000'000, 900'000'000, 2'700'000'000}, 0},
      {"jitter lengthens each wait by wait*jitter*r, truncated",
       {.Duration = nanoseconds(101), .Factor = 2.0, .Jitter = 0.5, .Steps = 2},
       0.99, {150, 301, 603}, 0},
      {"factor 0 keeps the duration",
       {.Duration = nanoseconds(7), .Factor = 0, .Steps = 2},
       0.5, {7, 7, 7}, 0},
      {"cap ends the steps when reached",
       {.Duration = nanoseconds(10), .Factor = 10, .Steps = 5, .Cap = nanoseconds(50)},
       0.5, {10, 50, 50}, 0},
      {"factor is truncated to whole nanoseconds",
       {.Duration = nanoseconds(3), .Factor = 1.5, .Steps = 3},
       0.5, {3, 4, 6}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff b = c.b;
    std::vector<int64_t> got;
    for (size_t i = 0; i < c.waits.size(); ++i) got.push_back(b.Step([&] { return c.r; }).count());
    EXPECT_EQ(got, c.waits);
    EXPECT_EQ(b.Steps, c.steps_after);
  }
}

TEST(BackoffTest, DefaultRandomStaysInRange) {
  // Factor 0 keeps Duration at 1000. Each wait is therefore 1000 plus a truncated 1000*r, which
  // stays inside [1000, 2000) as long as the draw stays in [0, 1).
  Backoff b{.Duration = nanoseconds(1000), .Jitter = 1.0};
  for (int i = 0; i < 1000; ++i) {
    auto d = b.Step();
    ASSERT_GE(d.count(), 1000);
    ASSERT_LT(d.count(), 2000);
  }
}

}  // namespace
}  // namespace quarrystack::internal::retry::wait
