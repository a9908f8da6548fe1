/*
 * Exercises cancellation contexts through their expected behaviour. Cancelling a parent reaches
 * children made with WithCancel, WithValue or WithTimeout, and the cancel cause travels with it. A
 * deadline is inherited and ends Wait. A cancel from another thread wakes SleepFor. Values are
 * looked up through the chain from a child toward the root.
 */
#include "platform/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesToChildrenWithCause) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(WithValue(parent, "k", 1));
  EXPECT_FALSE(child->Err());
  Error why = Error::New("upload failed");
  cancel(why);
  EXPECT_TRUE(Is(child->Err(), ErrCanceled));
  EXPECT_TRUE(child->Cause().SameAs(why));
  EXPECT_TRUE(parent->Cause().SameAs(why));
  cancel_child(Error());  // no effect after the fact
  EXPECT_TRUE(child->Cause().SameAs(why));
}

TEST(ContextTest, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel(Error());
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(Is(child->Err(), ErrCanceled));
  // The parent was cancelled with an empty error, so the child reports ErrCanceled itself as the
  // cause rather than an empty one.
  EXPECT_TRUE(Is(child->Cause(), ErrCanceled));
}

TEST(ContextTest, DeadlineIsInheritedAndObserved) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 50ms);
  auto [child, c2] = WithTimeout(parent, 10s);
  EXPECT_FALSE(child->Err());
  // The child asked for 10s but is capped by the parent's 50ms, so its deadline is no later than
  // the parent's.
  EXPECT_LE(*child->Deadline(), *parent->Deadline());
  auto start = Clock::now();
  EXPECT_TRUE(Is(child->Wait(), ErrDeadlineExceeded));
  EXPECT_GE(Clock::now() - start, 40ms);
  EXPECT_TRUE(Is(parent->Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c(Error());
  });
  auto status = SleepFor(ctx, 10s);
  t.join();
  ASSERT_FALSE(status);
  EXPECT_TRUE(Is(status.error(), ErrCanceled));
}

TEST(ContextTest, ValuesLookThroughTheChain) {
  // Keys are compared by address: the two ints hold the same value but are distinct objects, so
  // they act as distinct keys.
  static const int key_a = 0, key_b = 0;
  auto a = WithValue(Context::Background(), &key_a, std::string("x"));
  auto [c, cancel] = WithCancel(a);
  auto b = WithValue(c, &key_b, 5);
  ASSERT_NE(b->Value(&key_a), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*b->Value(&key_a)), "x");
  EXPECT_EQ(std::any_cast<int>(*b->Value(&key_b)), 5);
  // Lookup only climbs toward the root: a is an ancestor of b, so it never sees b's key.
  EXPECT_EQ(a->Value(&key_b), nullptr);
}

}  // namespace
}  // namespace platform
