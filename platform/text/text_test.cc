/*
 * Table-driven gtest checks of the text helpers. Quote's table covers each kind of invalid byte.
 * EscapeControl's table also shows that a second pass leaves the output unchanged. The cut cases
 * show where EscapeControlCut stops. Each table case runs under SCOPED_TRACE, so a failure names
 * its input.
 */
#include "platform/text/text.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x98\xba", "\"caf\xc3\xa9 \xe2\x98\xba\""},  // printable non-ASCII kept
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                   // emoji kept
      {"\xff", R"("\xff")"},                                         // invalid byte
      {"a\xc3", R"("a\xc3")"},                                       // truncated sequence
      {"\xc0\x80", R"("\xc0\x80")"},                                 // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                         // surrogate
      {"\xc2\x85", R"("\u0085")"},                                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},                               // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},                               // format character
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                       // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},                       // non-character
      {"a b", R"("a b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(EscapeControlTest, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain text: caf\xc3\xa9 \\ \"q\"", "plain text: caf\xc3\xa9 \\ \"q\""},  // unchanged
      {"plain error \x1b]0;PWNED\x07\x1b[2J\x1b[31mRED\x1b[0m\rOVER",
       R"(plain error \x1b]0;PWNED\x07\x1b[2J\x1b[31mRED\x1b[0m\rOVER)"},
      {std::string("a\0b\tc\nd\x7f", 8), R"(a\x00b\tc\nd\x7f)"},
      {"\xc2\x9b" "31m", R"(\u009b31m)"},  // C1 control sequence introducer
      {"\x9b" "31m \xff", R"(\x9b31m \xff)"},  // bytes that are not UTF-8
      {"\xe2\x80\xa8\xf0\x9f\x98\x80", "\xe2\x80\xa8\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    // The trace goes through Quote, so control bytes in the input show up as escapes instead of
    // acting on whatever displays the test log.
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(EscapeControl(c.in), c.want);
    // Escaped output contains only printable ASCII escapes and unchanged text, and backslashes are
    // never escaped, so a second pass returns it unchanged.
    EXPECT_EQ(EscapeControl(c.want), c.want);  // idempotent
  }

  // Cutting never splits a character or an escape.
  EXPECT_EQ(EscapeControlCut("abcdef", 4).text, "abcd");
  // "abcdef" escapes to six bytes, which exceed 4, so the result stops after "abcd".
  EXPECT_TRUE(EscapeControlCut("abcdef", 4).cut);
  // Output that exactly fills the limit is not a cut.
  EXPECT_FALSE(EscapeControlCut("abcd", 4).cut);
  // The escape "\x1b" takes 4 bytes, so 2+4=6 exceeds 5 and the escape is dropped whole.
  EXPECT_EQ(EscapeControlCut("ab\x1b", 5).text, "ab");
  // é takes 2 bytes, so 2+2=4 exceeds 3 and the character is not split.
  EXPECT_EQ(EscapeControlCut("ab\xc3\xa9", 3).text, "ab");
}

TEST(DecodeRuneTest, Table) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a\xff", 'a', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x98\xba", 0x263A, 3},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xef\xbf\xbd", kRuneError, 3},  // a real U+FFFD
      {"\x80", kRuneError, 1},            // stray continuation byte
      {"\xc3", kRuneError, 1},            // truncated
      {"\xe2\x98x", kRuneError, 1},       // bad continuation
      {"\xc0\x80", kRuneError, 1},        // overlong
      {"\xe0\x9f\xbf", kRuneError, 1},    // overlong
      {"\xed\xa0\x80", kRuneError, 1},    // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
    // IsInvalid must agree with the size rule, which separates a real U+FFFD (size 3) from invalid
    // input (size 0 or 1).
    EXPECT_EQ(IsInvalid(d), c.rune == kRuneError && c.size <= 1);
  }
}

TEST(FormatTest, ListsAndMaps) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  // An empty element still gets its separating blank, which leaves a blank before the closing
  // bracket.
  EXPECT_EQ(FormatList({"a", "b c", ""}), "[a b c ]");
  EXPECT_EQ(FormatMap({}), "map[]");
  // "K" (0x4B) sorts before "k" (0x6B), and an empty value prints as "K:".
  EXPECT_EQ(FormatMap({{"k2", "v2"}, {"k", "v"}, {"K", ""}}), "map[K: k:v k2:v2]");
}

TEST(AsciiTest, FoldTrimAndSplit) {
  EXPECT_TRUE(EqualFold("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFold("abc", "abcd"));
  EXPECT_FALSE(EqualFold("\xc3\x89", "\xc3\xa9"));  // only ASCII letters fold
  EXPECT_TRUE(ContainsFold("Connection Refused", "refused"));
  EXPECT_FALSE(ContainsFold("refuse", "refused"));
  EXPECT_EQ(ToLower("MyReg:5000/\xc3\x89"), "myreg:5000/\xc3\x89");
  EXPECT_EQ(ToLowerUnicode("Registry.Example:5000/Team/App:Latest"), "registry.example:5000/team/app:latest");
  // É and é are lowered through the Unicode path, while the trailing \xff is copied as it is.
  EXPECT_EQ(ToLowerUnicode("\xc3\x89T\xc3\xa9\xff"), "\xc3\xa9t\xc3\xa9\xff");  // ÉTé, an invalid byte kept
  EXPECT_EQ(TrimSpace(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimRightSpace("  x \n"), "  x");
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Split("a,,b", ","), (V{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (V{""}));
  // The separator may be longer than one byte, and each match is skipped whole.
  EXPECT_EQ(Split("k = v = w", " = "), (V{"k", "v", "w"}));
}

TEST(DurationTest, CountAndUnit) {
  using std::chrono::milliseconds;
  EXPECT_EQ(ParseDuration("250ms"), milliseconds(250));
  EXPECT_EQ(ParseDuration("2s"), milliseconds(2000));
  EXPECT_EQ(ParseDuration("5m"), milliseconds(300000));
  EXPECT_EQ(ParseDuration("1h"), milliseconds(3600000));
  EXPECT_EQ(ParseDuration("0s"), milliseconds(0));
  // This list covers no count, no unit, a sign, a fraction, leading or inner blanks, a longer or
  // upper-case unit, and ten digits, which is one more than ParseDuration allows.
  for (const char* bad : {"", "s", "5", "-1s", "1.5s", " 2s", "2 s", "2sec", "2S", "9999999999s"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseDuration(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace platform::text
