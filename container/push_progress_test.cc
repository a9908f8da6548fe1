#include "container/push_progress.h"

#include <gtest/gtest.h>

#include "platform/log/log.h"

namespace container {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;
constexpr int64_t kGiB = 1024 * kMiB;

TEST(PushProgressTest, Formatting) {
  struct Case {
    int64_t complete, total;
    double rate;
    std::string want;
  };
  const Case cases[] = {
      {0, 0, 0, "Pushing: 0 B / 0 B, 0 B/s"},
      {1023, 1024, 1023.9, "Pushing: 1023 B / 1.0 KiB, 1023 B/s"},
      {512 * kMiB, kGiB, 85.3 * kMiB, "Pushing: 512.0 MiB / 1.0 GiB, 85.3 MiB/s"},
      {1536 * kMiB, 4 * kGiB + 200 * kMiB, 1.96 * kGiB, "Pushing: 1.5 GiB / 4.2 GiB, 2.0 GiB/s"},
      {kMiB - 1, 5 * kGiB * 1024, -3, "Pushing: 1024.0 KiB / 5.0 TiB, 0 B/s"},  // rounding, no negative rate
      {3 * kGiB * 1024 * 1024, 3 * kGiB * 1024 * 1024, 0, "Pushing: 3072.0 TiB / 3072.0 TiB, 0 B/s"},  // TiB at most
      {-20 * kKiB, kMiB, 0, "Pushing: -20.0 KiB / 1.0 MiB, 0 B/s"},  // after a failed attempt's correction
      {-5, 10, 0, "Pushing: -5 B / 10 B, 0 B/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatPushProgress(c.complete, c.total, c.rate), c.want);
  }
  EXPECT_EQ(FormatBytes(INT64_MIN), "-8388608.0 TiB");
}

// A push's updates against a hand-moved clock.
TEST(PushProgressTest, RedrawsInPlaceAtMostOncePerIntervalAndEndsTheLineOnClose) {
  Clock::time_point now{};
  platform::log::ScopedCapture cap;
  PushProgressLine line([&] { return now; }, milliseconds(250));
  const auto send = [&](int64_t complete) { line.Send({.total = 100 * kMiB, .complete = complete}); };

  send(10 * kMiB);  // the first update is drawn at once, with no rate yet
  now += milliseconds(100);
  send(20 * kMiB);  // too soon
  now += milliseconds(150);
  send(30 * kMiB);  // 250 ms after the first draw
  now += milliseconds(10);
  send(99 * kMiB);  // too soon
  line.Send({.error = platform::Error::New("ignored")});
  now += milliseconds(10);
  send(100 * kMiB);  // complete: drawn whatever the interval
  now += seconds(1);
  send(100 * kMiB);  // complete again (the manifest was counted in the total)
  line.Close();
  line.Close();
  send(100 * kMiB);  // after Close: nothing

  EXPECT_EQ(cap.str(),
            "\rPushing: 10.0 MiB / 100.0 MiB, 0 B/s"
            "\rPushing: 30.0 MiB / 100.0 MiB, 120.0 MiB/s"
            "\rPushing: 100.0 MiB / 100.0 MiB, 370.4 MiB/s"
            "\rPushing: 100.0 MiB / 100.0 MiB, 78.7 MiB/s "  // blanks the longer rate
            "\rPushing: 100.0 MiB / 100.0 MiB, 78.7 MiB/s\n");
}

TEST(PushProgressTest, AShorterLineBlanksTheRestOfTheLongerOne) {
  Clock::time_point now{};
  platform::log::ScopedCapture cap;
  PushProgressLine line([&] { return now; }, milliseconds(0));
  line.Send({.total = 2 * kGiB, .complete = 1500 * kMiB});
  line.Send({.total = 2 * kGiB, .complete = 9});  // a failed attempt took its bytes back
  line.Close();
  EXPECT_EQ(cap.str(),
            "\rPushing: 1.5 GiB / 2.0 GiB, 0 B/s"
            "\rPushing: 9 B / 2.0 GiB, 0 B/s    "
            "\rPushing: 9 B / 2.0 GiB, 0 B/s\n");
}

TEST(PushProgressTest, NothingIsWrittenWithoutUpdates) {
  platform::log::ScopedCapture cap;
  PushProgressLine line;
  line.Send({.error = platform::Error::New("counting failed")});
  line.Close();
  EXPECT_EQ(cap.str(), "");
}

// A line held while other lines are written: nothing is drawn until
// Release, which draws the count reached as done and leaves it out of the
// rate; a Close that came while held ends the line at Release.
TEST(PushProgressTest, AHeldLineIsDrawnFromItsRelease) {
  Clock::time_point now{};
  const auto update = [](int64_t complete, int64_t total = 100 * kMiB) {
    return quarrystack::image::Update{.total = total, .complete = complete};
  };
  {
    SCOPED_TRACE("closed while held");
    platform::log::ScopedCapture cap;
    PushProgressLine line([&] { return now; }, milliseconds(250));
    line.Hold();
    line.Send(update(10 * kMiB));
    now += seconds(5);
    line.Send(update(40 * kMiB));
    line.Close();
    EXPECT_EQ(cap.str(), "");
    line.Release();
    line.Release();
    EXPECT_EQ(cap.str(), "\rPushing: 40.0 MiB / 100.0 MiB, 0 B/s\n");
  }
  {
    SCOPED_TRACE("released during the push");
    platform::log::ScopedCapture cap;
    PushProgressLine line([&] { return now; }, milliseconds(250));
    line.Hold();
    line.Send(update(60 * kMiB));
    now += seconds(9);
    line.Release();  // the 60 MiB were sent before: the rate counts from here
    now += seconds(2);
    line.Send(update(100 * kMiB));
    line.Close();
    EXPECT_EQ(cap.str(),
              "\rPushing: 60.0 MiB / 100.0 MiB, 0 B/s"
              "\rPushing: 100.0 MiB / 100.0 MiB, 20.0 MiB/s"
              "\rPushing: 100.0 MiB / 100.0 MiB, 20.0 MiB/s\n");
  }
  {
    SCOPED_TRACE("released before any update");
    platform::log::ScopedCapture cap;
    PushProgressLine line([&] { return now; }, milliseconds(250));
    line.Hold();
    line.Release();
    line.Send(update(5 * kMiB, 10 * kMiB));  // the first drawing: also sent before
    now += seconds(1);
    line.Send(update(8 * kMiB, 10 * kMiB));
    line.Close();
    EXPECT_EQ(cap.str(),
              "\rPushing: 5.0 MiB / 10.0 MiB, 0 B/s"
              "\rPushing: 8.0 MiB / 10.0 MiB, 3.0 MiB/s"
              "\rPushing: 8.0 MiB / 10.0 MiB, 3.0 MiB/s\n");
  }
}

}  // namespace
}  // namespace container
