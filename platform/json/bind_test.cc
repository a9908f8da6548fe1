/*
 * Exercises the JSON binding through two records whose field tables cover every supported member
 * type. The checks cover exact output bytes, round trips, the reading rules for null, letter case
 * and unknown members, the wording of type errors, the limits on depth, entries, values and text
 * length, decoding from a reader that fails, indented output and base64. Inner appears inside
 * Outer as a record, an optional record and a list of records, so nested field paths such as
 * Outer.items.n show up in error messages.
 */
#include "platform/json/bind.h"

#include <gtest/gtest.h>

#include "testsupport/common/source.h"

namespace platform::json {
namespace testrec {

struct Inner {
  std::string name;
  int64_t n = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};

const Fields<Inner>& JsonFields(const Inner*) {
  // Built once on first use; n carries OmitEmpty, so an Inner with n of zero is written as just
  // its name, for example {"name":"j"}.
  static const Fields<Inner> f{"Inner", {Field("name", &Inner::name), Field("n", &Inner::n, OmitEmpty)}};
  return f;
}

struct Outer {
  std::string text;
  int64_t num = 0;
  bool flag = false;
  std::vector<std::string> list;
  std::optional<std::vector<Inner>> items;  // written as null when absent
  std::map<std::string, std::string> labels;
  std::set<std::string> ports;
  std::optional<Inner> ref;
  Inner value;
  std::vector<uint8_t> data;
  std::chrono::nanoseconds wait{0};
  RawMessage raw;
  friend bool operator==(const Outer&, const Outer&) = default;
};

// Ports is keyed with a capital letter so that the lowercase "ports" in ReadingRules can only
// match by ignoring case; text and items have no OmitEmpty and are always written.
const Fields<Outer>& JsonFields(const Outer*) {
  static const Fields<Outer> f{"Outer",
                               {
                                   Field("text", &Outer::text),
                                   Field("num", &Outer::num, OmitEmpty),
                                   Field("flag", &Outer::flag, OmitEmpty),
                                   Field("list", &Outer::list, OmitEmpty),
                                   Field("items", &Outer::items),
                                   Field("labels", &Outer::labels, OmitEmpty),
                                   Field("Ports", &Outer::ports, OmitEmpty),
                                   Field("ref", &Outer::ref, OmitEmpty),
                                   Field("value", &Outer::value, OmitEmpty),
                                   Field("data", &Outer::data, OmitEmpty),
                                   Field("wait", &Outer::wait, OmitEmpty),
                                   Field("raw", &Outer::raw, OmitEmpty),
                               }};
  return f;
}

}  // namespace testrec

namespace {

using testrec::Inner;
using testrec::Outer;

TEST(BindTest, OmitEmptyAndAbsentLists) {
  Outer empty;
  // Only text, items (null, being absent) and value appear; value is a record, and records are
  // never left out even when everything inside them is empty.
  EXPECT_EQ(Marshal(empty).value(), R"({"text":"","items":null,"value":{"name":""}})");

  Outer some;
  // A present but empty list is written as [] instead of null, since items has no OmitEmpty.
  some.items.emplace();  // present but empty
  EXPECT_EQ(Marshal(some).value(), R"({"text":"","items":[],"value":{"name":""}})");
}

TEST(BindTest, FullRecordGoldenAndRoundTrip) {
  Outer o;
  o.text = "a<b";
  o.num = -3;
  o.flag = true;
  o.list = {"x", "y"};
  o.items = std::vector<Inner>{{"i", 1}, {"j", 0}};
  // Inserted out of order; map keys are written sorted by byte, so the upper-case B comes before a
  // and z.
  o.labels = {{"z", "1"}, {"B", "2"}, {"a", "3"}};
  o.ports = {"80/tcp", "443/tcp"};
  o.ref = Inner{"r", 7};
  // n is zero, so it is omitted on writing; reading back leaves it at its default 0, which keeps
  // the round trip equal.
  o.value = Inner{"v", 0};
  o.data = {0xde, 0xad, 0xbe, 0xef, 0x00};
  // Written as integer nanoseconds: 30 s gives 30000000000.
  o.wait = std::chrono::seconds(30);
  // Reading stores the value's dump(), so these bytes must already be in that compact form for
  // back to equal o.
  o.raw.bytes = R"({"k":[1,2]})";
  const std::string golden =
      R"({"text":"a\u003cb","num":-3,"flag":true,"list":["x","y"],)"
      R"("items":[{"name":"i","n":1},{"name":"j"}],"labels":{"B":"2","a":"3","z":"1"},)"
      R"("Ports":{"443/tcp":{},"80/tcp":{}},"ref":{"name":"r","n":7},"value":{"name":"v"},)"
      R"("data":"3q2+7wA=","wait":30000000000,"raw":{"k":[1,2]}})";
  auto out = Marshal(o);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, golden);

  Outer back;
  ASSERT_TRUE(Unmarshal(*out, back).has_value());
  EXPECT_EQ(back, o);
}

TEST(BindTest, ReadingRules) {
  Outer o;
  o.text = "keep";
  o.num = 5;
  o.list = {"gone"};
  o.ref = Inner{"gone", 1};
  o.labels = {{"old", "1"}};
  // Keys match exactly or ignoring case; unknown members are ignored; null
  // leaves scalars alone and clears lists and references; maps keep their
  // entries; trailing bytes after the first value are not looked at.
  auto st = Unmarshal(R"({"TEXT":null,"NUM":7,"list":null,"ref":null,"unknown":{"deep":[1]},)"
                      R"("labels":{"new":"2"},"ports":{"22/tcp":null}} trailing {garbage)",
                      o);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // "TEXT" matched text by ignoring case, and its null left the string as it was.
  EXPECT_EQ(o.text, "keep");
  EXPECT_EQ(o.num, 7);
  EXPECT_TRUE(o.list.empty());
  EXPECT_FALSE(o.ref.has_value());
  EXPECT_EQ(o.labels, (std::map<std::string, std::string>{{"old", "1"}, {"new", "2"}}));
  // The lowercase key reached the Ports field, and a null member value counts as a set entry just
  // like {}.
  EXPECT_EQ(o.ports, (std::set<std::string>{"22/tcp"}));

}

TEST(BindTest, TypeErrors) {
  struct Case {
    std::string text, error;
  };
  // Each message gives the JSON kind (a number with its text), the dotted path from the record
  // name, and the expected type with an article. List elements share the list's path with no
  // index, hence Outer.items.n. 9223372036854775808 is one above the largest int64, so it arrives
  // unsigned and fails the range check. A base64 failure passes through without the json prefix,
  // and a top-level value has no field path.
  const Case cases[] = {
      {R"({"num":"1"})", "json: cannot read string into field Outer.num (a 64-bit integer)"},
      {R"({"num":1.5})", "json: cannot read number 1.5 into field Outer.num (a 64-bit integer)"},
      {R"({"num":9223372036854775808})",
       "json: cannot read number 9223372036854775808 into field Outer.num (a 64-bit integer)"},
      {R"({"flag":0})", "json: cannot read number 0 into field Outer.flag (a boolean)"},
      {R"({"items":{}})", "json: cannot read object into field Outer.items (an array)"},
      {R"({"items":[{"n":"x"}]})", "json: cannot read string into field Outer.items.n (a 64-bit integer)"},
      {R"({"Ports":{"a":1}})", "json: cannot read number 1 into field Outer.Ports (an empty object)"},
      {R"({"labels":{"a":1}})", "json: cannot read number 1 into field Outer.labels (a string)"},
      {R"({"data":"!!"})", "illegal base64 data at input byte 0"},
      {R"([1])", "json: cannot read array into an Outer object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Outer o;
    auto st = Unmarshal(c.text, o);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.error);
  }
}

TEST(BindTest, ParseErrorsAndEndOfInput) {
  Outer o;
  // Only white space gives ErrEOF, while the cut-off string below gives ErrUnexpectedEOF.
  auto empty = Unmarshal(" \n", o);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(Is(empty.error(), io::ErrEOF));

  auto cut = Unmarshal(R"({"text":"ab)", o);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(Is(cut.error(), io::ErrUnexpectedEOF));

  auto bad = Unmarshal(R"({"text":x})", o);
  ASSERT_FALSE(bad.has_value());
  // Only the prefix is checked, leaving the rest of the parser's wording free.
  EXPECT_EQ(bad.error().Message().rfind("json: parse error", 0), 0u) << bad.error().Message();
}

// Input from outside may be hostile: deep nesting is refused before any
// recursion over the value, many members cost linear time (this case took
// seconds when every insertion searched the members before it), and a name
// given twice is kept twice, the later one counting.
TEST(BindTest, HostileShapes) {
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  auto nested = ParseValue(deep);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Message(), "json: nesting depth exceeds the limit of 256");
  // Exactly kMaxDepth levels must still parse, so the limit is inclusive.
  EXPECT_TRUE(ParseValue(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')));

  // As many members as an object may hold.
  std::string wide = "{";
  // The loop writes kMaxEntries - 1 distinct keys, and a repeated k7 brings the object to exactly
  // kMaxEntries members; in the map the later k7 replaces the earlier one.
  for (size_t i = 0; i + 1 < kMaxEntries; ++i) wide += fmt::format("{}\"k{}\":\"{}\"", i ? "," : "", i, i);
  wide += R"(,"k7":"last"})";
  std::map<std::string, std::string> m;
  ASSERT_TRUE(Unmarshal(wide, m));
  EXPECT_EQ(m.size(), kMaxEntries - 1);
  EXPECT_EQ(m.at("k7"), "last");

  Outer o;
  // Both text and TEXT match the same field; members are applied in document order, so the later
  // one wins.
  ASSERT_TRUE(Unmarshal(R"({"text":"first","TEXT":"second","num":1,"num":2})", o));
  EXPECT_EQ(o.text, "second");
  EXPECT_EQ(o.num, 2);
}

// Many empty entries: a few bytes each, refused as they arrive, before the
// value takes memory out of proportion to the document.
TEST(BindTest, EntryAndValueLimits) {
  // Joins n copies of entry with commas.
  auto entries = [](size_t n, std::string_view entry) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      out += entry;
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string doc;
    std::string error;  // empty: accepted
  };
  const std::string limit = std::to_string(kMaxEntries);
  // Each limit is accepted exactly and refused one past it. The message names the member holding
  // the array or object, says "an array" when there is no name (also for an array nested in an
  // array), and shows a name holding a control character in escaped form.
  const Case cases[] = {
      {"layers at the limit", R"({"layers":[)" + entries(kMaxEntries, "{}") + "]}", ""},
      {"one layer more", R"({"layers":[)" + entries(kMaxEntries + 1, "{}") + "]}",
       "json: \"layers\" has more than " + limit + " entries, the most a JSON array may hold here"},
      {"history of nulls", R"({"history":[)" + entries(kMaxEntries + 1, "null") + "]}",
       "json: \"history\" has more than " + limit + " entries, the most a JSON array may hold here"},
      {"an unnamed array", "[" + entries(kMaxEntries + 1, "0") + "]",
       "json: an array has more than " + limit + " entries, the most a JSON array may hold here"},
      {"an array in an array", "[[" + entries(kMaxEntries + 1, "[]") + "]]",
       "json: an array has more than " + limit + " entries, the most a JSON array may hold here"},
      {"object members", R"({"labels":{)" + entries(kMaxEntries + 1, R"("a":"")") + "}}",
       "json: \"labels\" has more than " + limit + " members, the most a JSON object may hold here"},
      {"a name with control characters", "{\"\\u001b[2J\":[" + entries(kMaxEntries + 1, "0") + "]}",
       R"(json: "\x1b[2J" has more than )" + limit + " entries, the most a JSON array may hold here"},
      {"a text at the limit", R"({"env":[")" + std::string(kMaxTextBytes, 'e') + R"("]})", ""},
      {"a text with escapes at the limit", R"({"env":[")" + std::string(kMaxTextBytes - 2, 'e') + R"(\""]})", ""},
      {"a text one byte longer", R"({"env":[")" + std::string(kMaxTextBytes + 1, 'e') + R"("]})",
       "json: a text of more than " + std::to_string(kMaxTextBytes) + " bytes, the longest a JSON string may be here"},
      {"a member name one byte longer", "{\"" + std::string(kMaxTextBytes + 1, 'k') + "\":1}",
       "json: a text of more than " + std::to_string(kMaxTextBytes) + " bytes, the longest a JSON string may be here"},
      // Every list within its limit, but too many values in all.
      {"many lists", "[" + entries(kMaxValues / kMaxEntries + 1, "[" + entries(kMaxEntries - 1, "{}") + "]") + "]",
       "json: the document holds more than " + std::to_string(kMaxValues) + " values, the most it may hold"},
  };
  // Escapes count in the bytes written: kMaxTextBytes - 2 letters plus the two-byte \" is exactly
  // the limit. "many lists" holds 17 arrays of 65535 empty objects each, every array within
  // kMaxEntries, but more than 1114095 values in all, over kMaxValues.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseValue(c.doc);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << parsed.error().Message();
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Message(), c.error);
    }
  }
}

// A reader that gives its bytes one at a time and then fails.
std::unique_ptr<io::ReadCloser> FailingReader(std::string data, Error err) {
  // Failing at the data's length means every byte is delivered, one per Read, before err is
  // returned.
  const uint64_t end = data.size();
  return testsupport::NewSource(std::move(data), nullptr, {.max_read = 1, .fail = std::move(err), .fail_at = end});
}

TEST(BindTest, DecodeFromReader) {
  Error boom = Error::New("boom");
  {
    // A complete value is read without touching the failing rest.
    auto r = FailingReader(R"({"text":"t"} )", boom);
    Outer o;
    ASSERT_TRUE(Decode(*r, o).has_value());
    EXPECT_EQ(o.text, "t");
  }
  {
    auto r = FailingReader(R"({"text":)", boom);
    Outer o;
    auto st = Decode(*r, o);
    ASSERT_FALSE(st.has_value());
    // The value needs more bytes than the reader gives, so the reader's own error is returned
    // rather than ErrUnexpectedEOF.
    EXPECT_TRUE(st.error().SameAs(boom));
  }
}

TEST(BindTest, IndentedOutput) {
  Outer o;
  o.labels = {{"a", "&"}};
  EncodeOptions opts = EncodeOptions::Indented("", "\t");
  EXPECT_EQ(Marshal(o, opts).value(),
            "{\n\t\"text\": \"\",\n\t\"items\": null,\n\t\"labels\": {\n\t\t\"a\": \"\\u0026\"\n\t},\n"
            "\t\"value\": {\n\t\t\"name\": \"\"\n\t}\n}");
}

TEST(BindTest, Base64) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(Base64Encode(raw), text);
    EXPECT_EQ(Base64Decode(text).value(), raw);
  }
  // Each is refused: padding of the wrong length, too much padding, data after padding, and a
  // character outside the alphabet.
  for (std::string bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A=="}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace platform::json
