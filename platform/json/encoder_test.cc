/*
 * Pins the encoder's exact output: AppendString's escapes with HTML escaping on and off, comma
 * placement through nested Begin/End calls and Raw, the error kept for invalid raw text, and
 * Indent's layout with various prefixes and indents.
 */
#include "platform/json/encoder.h"

#include <gtest/gtest.h>

namespace platform::json {
namespace {

TEST(EncoderTest, StringEscapes) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"plain", true, R"("plain")"},
      {"q\"b\\", true, R"("q\"b\\")"},
      {"\b\f\n\r\t", true, R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), true, "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a>&", true, R"("\u003ca\u003e\u0026")"},
      {"<a>&", false, R"("<a>&")"},
      {"\u2028\u2029", false, R"("\u2028\u2029")"},
      {"h\u00e9\U0001F600", true, "\"h\u00e9\U0001F600\""},
      // Every byte that is not part of valid UTF-8 becomes \ufffd: a lone
      // continuation byte, a truncated sequence (two bytes), an overlong
      // form, a surrogate, a code point past U+10FFFF.
      {"a\x80z", true, R"("a\ufffdz")"},
      {"\xe2\x82z", true, R"("\ufffd\ufffdz")"},
      {"\xc0\xaf", true, R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", true, R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xff", true, R"("\ufffd")"},
  };
  for (const Case& c : cases) {
    // The cases have no names, so failures are labelled with the expected text.
    SCOPED_TRACE(c.want);
    std::string out;
    AppendString(out, c.in, c.html);
    EXPECT_EQ(out, c.want);
  }
}

TEST(EncoderTest, SeparatorsAndScalars) {
  Encoder e;
  e.BeginObject();
  e.Key("a");
  // The smallest int64 is spelled this way because the literal 9223372036854775808 does not fit an
  // int64 before the minus applies.
  e.Int(-9223372036854775807 - 1);
  e.Key("b");
  e.BeginArray();
  e.Uint(18446744073709551615u);
  e.Bool(true);
  e.Null();
  e.BeginObject();
  e.EndObject();
  e.BeginArray();
  e.EndArray();
  e.EndArray();
  e.Key("<k>");
  // The spaced-out raw text must come out compacted with its inner string HTML-escaped, and the
  // key must get a comma before it although the previous value was closed by EndArray.
  e.Raw(" { \"x\" : [ 1 , \"a <b>\" ] } ");
  e.EndObject();
  auto out = std::move(e).Finish();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            R"({"a":-9223372036854775808,"b":[18446744073709551615,true,null,{},[]],)"
            R"("\u003ck\u003e":{"x":[1,"a \u003cb\u003e"]}})");
}

TEST(EncoderTest, InvalidRawIsAnError) {
  Encoder e;
  // A truncated object: Finish returns the error rather than text.
  e.Raw("{\"a\":");
  auto out = std::move(e).Finish();
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().Message().find("invalid JSON"), std::string::npos);
}

TEST(EncoderTest, Indent) {
  struct Case {
    std::string src, prefix, indent, want;
  };
  // The second case's string holds an escaped quote and a brace, which must not change depth; the
  // third shows the prefix starting every line except the first.
  const Case cases[] = {
      {R"({"a":1,"b":[1,"x,{"],"c":{},"d":[]})", "", "\t",
       "{\n\t\"a\": 1,\n\t\"b\": [\n\t\t1,\n\t\t\"x,{\"\n\t],\n\t\"c\": {},\n\t\"d\": []\n}"},
      // No indent at all: every member still on a line of its own.
      {R"({"A":"x","B":"y\"}"})", "", "", "{\n\"A\": \"x\",\n\"B\": \"y\\\"}\"\n}"},
      {R"({"a":{"b":1}})", ">", "  ", "{\n>  \"a\": {\n>    \"b\": 1\n>  }\n>}"},
      {"[]", "p", "i", "[]"},
      {" { \"a\" : 1 } ", "", " ", "{\n \"a\": 1\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(Indent(c.src, c.prefix, c.indent), c.want);
  }
}

}  // namespace
}  // namespace platform::json
