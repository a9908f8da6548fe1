/*
 * Tests the logger through ScopedCapture, which swaps in a string sink and, when given a time, a
 * fixed clock. They check line prefixes and endings, raw writes, the shape of the real clock's
 * stamp, whole lines under concurrent writers, and that the fatal form writes its line and exits
 * with status 1.
 */
#include "platform/log/log.h"

#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform::log {
namespace {

// tm_year counts from 1900 and tm_mon from zero, so this stamps every line "2024/01/05 07:08:09 ".
std::tm Fixed() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  return tm;
}

// An empty message still gets the prefix and a line feed, and "two\n\n" already ends with a line
// feed, so neither of its two is added to or removed.
TEST(LogTest, LinesArePrefixedAndEndedOnce) {
  ScopedCapture cap(Fixed());
  Print("hello");
  Print("with newline\n");
  Print("");
  Printf("{} of {}\n", 3, "four");
  Print("two\n\n");
  EXPECT_EQ(cap.str(),
            "2024/01/05 07:08:09 hello\n"
            "2024/01/05 07:08:09 with newline\n"
            "2024/01/05 07:08:09 \n"
            "2024/01/05 07:08:09 3 of four\n"
            "2024/01/05 07:08:09 two\n\n");
}

TEST(LogTest, RawTextIsWrittenAsGivenAndARedirectedLoggerIsNoTerminal) {
  ScopedCapture cap(Fixed());
  // The capture has redirected the output, so this is false even when the test runs in a console.
  EXPECT_FALSE(IsTerminal());
  WriteRaw("\rPushing: 1 B / 2 B");
  WriteRaw("\n");
  Print("done");
  EXPECT_EQ(cap.str(), "\rPushing: 1 B / 2 B\n2024/01/05 07:08:09 done\n");
}

TEST(LogTest, RealClockHasTheDateTimeShape) {
  ScopedCapture cap;
  Print("x");
  EXPECT_TRUE(std::regex_match(cap.str(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d x\n)"))) << cap.str();
}

// Four threads write 100 lines each, so 400 lines are expected. An interleaved line would fail the
// whole-line match or change the count.
TEST(LogTest, ConcurrentLinesStayWhole) {
  ScopedCapture cap(Fixed());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) Printf("thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  std::string out = cap.str();
  size_t lines = 0;
  std::regex line_re(R"(2024/01/05 07:08:09 thread \d line \d+)");
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(std::regex_match(out.substr(pos, nl - pos), line_re));
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 400u);
}

TEST(LogDeathTest, FatalWritesTheLineAndExitsWithOne) {
#ifdef _WIN32
  // GoogleTest's simple regular expressions: no classes, no counts.
  constexpr const char* kLine = "^\\d\\d\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d bad thing\n$";
#else
  // The anchors require the child's whole standard error to be this one line, with its prefix and
  // added line feed.
  constexpr const char* kLine = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} bad thing\n$";
#endif
  EXPECT_EXIT(Fatalf("bad {}", "thing"), ::testing::ExitedWithCode(1), kLine);
}

}  // namespace
}  // namespace platform::log
