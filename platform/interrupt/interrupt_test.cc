/*
 * Raises a real SIGINT inside the test process to check that a Watch turns the first interrupt
 * into cancellation and restores the earlier handler when destroyed. SIG_IGN is installed
 * beforehand as a recognisable earlier handler.
 */
#include "platform/interrupt/interrupt.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace platform::interrupt {
namespace {

// A null new action makes sigaction only report the installed handler, without changing it.
void (*CurrentHandler())(int) {
  struct sigaction now = {};
  sigaction(SIGINT, nullptr, &now);
  return now.sa_handler;
}

TEST(WatchTest, FirstInterruptCancelsTheContextAndTheHandlerIsRestored) {
  void (*before)(int) = signal(SIGINT, SIG_IGN);
  {
    auto watch = Watch::Start(Context::Background());
    ASSERT_TRUE(watch) << watch.error().Message();
    EXPECT_FALSE((*watch)->Interrupted());
    EXPECT_FALSE((*watch)->context()->Done());

    ASSERT_EQ(raise(SIGINT), 0);
    // The cancellation happens on the Watch's thread after the handler writes to the pipe, so the
    // test waits, with a bound, instead of checking Done() at once.
    EXPECT_TRUE(Is((*watch)->context()->WaitFor(std::chrono::seconds(10)), ErrCanceled));
    EXPECT_TRUE((*watch)->Interrupted());
    EXPECT_TRUE(Is((*watch)->context()->Cause(), ErrInterrupted));
    // A second interrupt would now end the process.
    EXPECT_EQ(CurrentHandler(), SIG_DFL);
  }
  EXPECT_EQ(CurrentHandler(), SIG_IGN);

  {
    // Without an interrupt the context stays live until its parent ends.
    auto [parent, cancel] = WithCancel(Context::Background());
    auto watch = Watch::Start(parent);
    ASSERT_TRUE(watch) << watch.error().Message();
    EXPECT_NE(CurrentHandler(), SIG_IGN);
    // Cancelling the parent ends the child context, but Interrupted() stays false because only a
    // signal sets it.
    cancel(Error());
    EXPECT_TRUE((*watch)->context()->Done());
    EXPECT_FALSE((*watch)->Interrupted());
  }
  EXPECT_EQ(CurrentHandler(), SIG_IGN);
  signal(SIGINT, before);
}

}  // namespace
}  // namespace platform::interrupt
