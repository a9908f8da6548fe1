/*
 * Tests TaskGroup's first-error and cancellation behaviour and BoundedQueue's order, capacity,
 * closing and context handling, using real threads and short sleeps.
 */
#include "platform/sync.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, FirstFailureCancelsTheOthersAndIsWhatWaitGives) {
  TaskGroup group(Context::Background());
  std::atomic<int> saw_cancel{0};
  for (int i = 0; i < 3; ++i) {
    group.Go([&]() -> Status {
      // Blocks until the failing task cancels the group.
      if (Error err = group.context()->Wait()) {
        ++saw_cancel;
        return Unexpected(err);
      }
      return Ok();
    });
  }
  const Error boom = Error::New("boom");
  group.Go([&]() -> Status { return Unexpected(boom); });
  Status waited = group.Wait();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().SameAs(boom)) << waited.error().Message();
  // All three waiting tasks must have woken through the cancellation, since Wait joins them before
  // returning.
  EXPECT_EQ(saw_cancel.load(), 3);
}

TEST(TaskGroupTest, SuccessJoinsEveryTaskAndThenCancels) {
  TaskGroup group(Context::Background());
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) {
    group.Go([&]() -> Status {
      std::this_thread::sleep_for(5ms);
      // No task fails, so the context stays live until Wait cancels it after the joins.
      EXPECT_FALSE(group.context()->Err());
      ++ran;
      return Ok();
    });
  }
  EXPECT_TRUE(group.Wait());
  EXPECT_EQ(ran.load(), 4);
  // Wait's own cancel leaves the context reporting ErrCanceled even though every task succeeded.
  EXPECT_TRUE(Is(group.context()->Err(), ErrCanceled));
}

TEST(TaskGroupTest, ParentCancellationReachesTasksAndTheDestructorJoins) {
  auto [parent, cancel] = WithCancel(Context::Background());
  std::atomic<bool> ended{false};
  {
    TaskGroup group(parent);
    group.Go([&]() -> Status {
      Error err = group.context()->Wait();
      ended = true;
      return Unexpected(err);
    });
    // Cancelling the parent reaches the group's child context, which ends the task's Wait.
    cancel(Error());
    // No Wait: the destructor must join the task before `ended` is read.
  }
  EXPECT_TRUE(ended.load());
}

TEST(BoundedQueueTest, KeepsOrderAndWaitsForRoom) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.Push(2));
  // A push onto the full queue can only end through its context: were the
  // value taken, Push would succeed whatever the timing.
  auto [done, cancel] = WithCancel(Context::Background());
  // Cancelled before the push, so Push returns on its first context check instead of blocking on
  // the full queue.
  cancel(Error());
  auto refused_full = q.Push(3, done);
  ASSERT_FALSE(refused_full) << "a full queue took a third value";
  EXPECT_TRUE(Is(refused_full.error(), ErrCanceled));
  // Pushing 3 and then closing from another thread makes the loop below see the value, then
  // nullopt.
  std::thread producer([&] {
    EXPECT_TRUE(q.Push(3));
    q.Close();
  });
  std::vector<int> got;
  for (;;) {
    auto v = q.Pop();
    ASSERT_TRUE(v) << v.error().Message();
    // nullopt marks a queue that is closed and drained; an error would already have failed the
    // assertion above.
    if (!*v) break;
    got.push_back(**v);
  }
  producer.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  auto refused = q.Push(4);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(ErrQueueClosed));
}

TEST(BoundedQueueTest, WaitsEndWhenTheContextIsDone) {
  BoundedQueue<std::unique_ptr<std::string>> q(1);
  ASSERT_TRUE(q.Push(std::make_unique<std::string>("x")));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&] {
    // The push below blocks on the full one-slot queue until this cancellation, which it notices
    // within one poll interval.
    std::this_thread::sleep_for(20ms);
    cancel(Error());
  });
  auto pushed = q.Push(std::make_unique<std::string>("y"), ctx);
  canceller.join();
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(Is(pushed.error(), ErrCanceled));

  auto first = q.Pop(ctx);  // a value waiting is taken even so
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(***first, "x");
  // The queue is now empty but not closed, so Pop can only end with the cancelled context's error.
  auto empty = q.Pop(ctx);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), ErrCanceled));
}

}  // namespace
}  // namespace platform
