/*
 * Checks that Time's text form round-trips exactly, that Parse refuses each malformed input, and
 * that calendar normalisation, arithmetic, zone handling and the JSON mapping behave as Time's
 * comments promise.
 */
#include "quarrystack/image/time.h"

#include <gtest/gtest.h>

#include "platform/json/bind.h"

namespace quarrystack::image {
namespace {

TEST(TimeTest, TextForms) {
  struct Case {
    Time t;
    std::string text;
  };
  // Each value must print as its text and parse back to a value equal under ==, which also
  // compares the zone offset.
  const Case cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::Unix(0, 0), "1970-01-01T00:00:00Z"},
      {Time::Unix(1700000000, 120000000), "2023-11-14T22:13:20.12Z"},
      {Time::Unix(1700000000, 1), "2023-11-14T22:13:20.000000001Z"},
      {Time::Date(2024, 2, 29, 23, 59, 59, 0, -(5 * 3600 + 30 * 60)), "2024-02-29T23:59:59-05:30"},
      {Time::Date(1999, 12, 31, 0, 0, 0, 0, 3600), "1999-12-31T00:00:00+01:00"},
      {Time::Unix(-1, 500000000), "1969-12-31T23:59:59.5Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.t.String(), c.text);
    auto back = Time::Parse(c.text);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, c.t);
  }
}

TEST(TimeTest, ParseIsStrict) {
  // Each string breaks one rule: February 30, a space for T, hour 24, second 60, no zone, an empty
  // fraction, an offset without a colon, trailing text, a two-digit year.
  for (std::string bad : {"2024-02-30T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T24:00:00Z",
                          "2024-01-01T00:00:60Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00.Z",
                          "2024-01-01T00:00:00+0100", "2024-01-01T00:00:00Zx", "24-01-01T00:00:00Z"}) {
    EXPECT_FALSE(Time::Parse(bad).has_value()) << bad;
  }
  // Zones keep their offset; equality of instants ignores it.
  auto a = Time::Parse("2024-01-01T01:00:00+01:00").value();
  auto b = Time::Parse("2024-01-01T00:00:00Z").value();
  EXPECT_TRUE(a.Equal(b));
  // Same instant, different offsets: Equal holds, == does not.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.UTC(), b);
  EXPECT_EQ(a.Hour(), 1);
  // The tenth fraction digit is dropped, not rounded.
  EXPECT_EQ(Time::Parse("2024-01-01T00:00:00.1234567891Z").value().Nanosecond(), 123456789);
}

TEST(TimeTest, CalendarAndArithmetic) {
  Time t = Time::Date(2024, 13, 1, 0, 0, 0, 0);  // month 13 carries into the next year
  EXPECT_EQ(t.Year(), 2025);
  EXPECT_EQ(t.Month(), 1);
  EXPECT_EQ(t.Weekday(), 3);  // a Wednesday
  // January has 31 days and February 2025 has 28, so 59 days after January 1 is March 1, day 60 of
  // the year.
  Time later = t.Add(std::chrono::hours(24 * 59));
  EXPECT_EQ(later.Month(), 3);
  EXPECT_EQ(later.Day(), 1);
  EXPECT_EQ(later.YearDay(), 60);
  EXPECT_EQ(later.Sub(t), std::chrono::hours(24 * 59));
  EXPECT_TRUE(t.Before(later));
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(t.IsZero());
  EXPECT_EQ(Time::Unix(10, 999).Truncate(std::chrono::seconds(1)), Time::Unix(10, 0));
}

TEST(TimeTest, Json) {
  Time t = Time::Unix(1700000000, 0).In(-3600);
  EXPECT_EQ(platform::json::Marshal(t).value(), "\"2023-11-14T21:13:20-01:00\"");

  Time kept = t;
  platform::json::Value null_value;  // null
  EXPECT_TRUE(JsonDecode(null_value, kept).has_value());
  EXPECT_EQ(kept, t);
  EXPECT_FALSE(JsonDecode(platform::json::Value(5), kept).has_value());
  // Year 10000 is outside 0..9999, so encoding fails.
  EXPECT_FALSE(platform::json::Marshal(Time::Date(10000, 1, 1, 0, 0, 0, 0)).has_value());
}

}  // namespace
}  // namespace quarrystack::image
