/*
 * Tests the URL parser, reference resolution and the query helpers against fixed tables of inputs
 * and expected results. Each parse row is checked field by field, then through the derived
 * accessors and String(), so a URL that splits correctly but prints wrongly still fails. Error
 * rows compare the whole message, including how control characters are shown. The query tests
 * cover escaping, ordered encoding, and the strict and lenient parsers.
 */
#include <gtest/gtest.h>

#include "platform/http/http.h"

namespace platform::http {
namespace {

// Each Case lists the input and the expected value of every field and accessor. In the second row,
// "HTTP" is lower-cased to "http" while the host keeps "Reg.Local" as written, and Hostname()
// drops ":5000".
TEST(UrlTest, ParseAndPrint) {
  struct Case {
    std::string text;
    std::string scheme, userinfo, host, path, query, fragment;
    std::string hostname, port, request_uri, printed;
  };
  const Case cases[] = {
      {"https://index.docker.io/v2/", "https", "", "index.docker.io", "/v2/", "", "", "index.docker.io", "", "/v2/",
       "https://index.docker.io/v2/"},
      {"HTTP://u:p@Reg.Local:5000/v2/a%2Fb/blobs?digest=sha256%3Aab&x=1#frag", "http", "u:p", "Reg.Local:5000",
       "/v2/a%2Fb/blobs", "digest=sha256%3Aab&x=1", "frag", "Reg.Local", "5000",
       "/v2/a%2Fb/blobs?digest=sha256%3Aab&x=1", "http://u:p@Reg.Local:5000/v2/a%2Fb/blobs?digest=sha256%3Aab&x=1#frag"},
      {"http://[::1]:5000", "http", "", "[::1]:5000", "", "", "", "::1", "5000", "/", "http://[::1]:5000"},
      {"http://[fe80::1]/x", "http", "", "[fe80::1]", "/x", "", "", "fe80::1", "", "/x", "http://[fe80::1]/x"},
      {"/v2/x/blobs/uploads/abc?_state=q", "", "", "", "/v2/x/blobs/uploads/abc", "_state=q", "", "", "",
       "/v2/x/blobs/uploads/abc?_state=q", "/v2/x/blobs/uploads/abc?_state=q"},
      // A blank in the path is escaped; the query is kept as written.
      {"http://h/a b?q=a b", "http", "", "h", "/a%20b", "q=a b", "", "h", "", "/a%20b?q=a b", "http://h/a%20b?q=a b"},
      {"//other:8080/p", "", "", "other:8080", "/p", "", "", "other", "8080", "/p", "//other:8080/p"},
  };
  for (const auto& c : cases) {
    // Tags every failure with the input text, since the loop itself does not show which row
    // failed.
    SCOPED_TRACE(c.text);
    auto u = ParseUrl(c.text);
    // A failed parse ends the whole test, not just this row, because the field checks below
    // dereference u.
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->userinfo, c.userinfo);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->RequestUri(), c.request_uri);
    EXPECT_EQ(u->String(), c.printed);
  }
}

// An empty expected message marks a row that must parse. "a:b/../c" parses because the letters
// before ":" form a scheme, while ":nope" has nothing before ":" and fails.
TEST(UrlTest, ParseErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h:abc/", "parse \"http://h:abc/\": invalid port \":abc\" after host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {":nope", "parse \":nope\": missing protocol scheme"},
      {"a:b/../c", ""},  // "a" is a scheme: valid
      // The text is shown with its control characters escaped.
      {"http://h/\n", R"(parse "http://h/\n": a URL may not hold a control character)"},
      {"http://h/\x1b]0;T\x07", R"(parse "http://h/\x1b]0;T\x07": a URL may not hold a control character)"},
      {"http://a\xc2\x9b/", R"(parse "http://a\u009b/": invalid character "\xc2" in host name)"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto u = ParseUrl(text);
    if (message.empty()) {
      EXPECT_TRUE(u);
    } else {
      // Asserted before error() is read, because error() is only meaningful on a failed result.
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().Message(), message);
    }
  }
}

// The normal and abnormal examples of RFC 3986 section 5.4.
TEST(UrlTest, ResolveReferenceRfc3986) {
  auto base = ParseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  const std::pair<std::string, std::string> cases[] = {
      {"g", "http://a/b/c/g"},         {"./g", "http://a/b/c/g"},          {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},            {"//g", "http://g"},                {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},     {"#s", "http://a/b/c/d;p?q#s"},     {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},       {"", "http://a/b/c/d;p?q"},         {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},         {"..", "http://a/b/"},              {"../g", "http://a/b/g"},
      {"../..", "http://a/"},          {"../../g", "http://a/g"},          {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},          {"/../g", "http://a/g"},            {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},     {"./../g", "http://a/b/g"},         {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},    {"g;x=1/../y", "http://a/b/c/y"},   {"https://x/y/../z", "https://x/z"},
  };
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    auto got = ResolveReference(*base, ref);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->String(), want);
  }
}

// An absolute-path reference, as a Location header gives it, replaces the base path. Its escaped
// query ("%2B", "%3D") must come out unchanged, because queries stay in wire form.
TEST(UrlTest, ResolveLocationKeepsUploadQuery) {
  auto base = ParseUrl("https://reg:5000/v2/app/blobs/uploads/");
  auto got = ResolveReference(*base, "/v2/app/blobs/uploads/u1?_state=a%2Bb%3D&x=1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->String(), "https://reg:5000/v2/app/blobs/uploads/u1?_state=a%2Bb%3D&x=1");
  // A reference that does not parse (port "x") makes resolution fail rather than fall back to the
  // base.
  auto bad = ResolveReference(*base, "http://h:x/");
  EXPECT_FALSE(bad);
}

// QueryEscape keeps "~._-", writes a space as "+", and writes "é" as its two UTF-8 bytes.
// PathEscape writes a space as "%20", escapes "/" and "?", and leaves ":", "@" and "+".
TEST(QueryTest, EscapeAndEncode) {
  EXPECT_EQ(QueryEscape("a b+c/d?&=~._-é"), "a+b%2Bc%2Fd%3F%26%3D~._-%C3%A9");
  EXPECT_EQ(PathEscape("a b/c:d@e+f?"), "a%20b%2Fc:d@e+f%3F");
  QueryValues v{{"scope", {"repository:a/b:pull,push", "repository:c:pull"}},
                {"service", {"registry docker.io"}},
                {"account", {""}}};
  // Names come out in ascending order, the two scope values keep their order, and the empty value
  // of "account" still yields "account=".
  EXPECT_EQ(EncodeQuery(v),
            "account=&scope=repository%3Aa%2Fb%3Apull%2Cpush&scope=repository%3Ac%3Apull&"
            "service=registry+docker.io");
  std::multimap<std::string, std::string> m{{"z", "1"}, {"a", "x y"}, {"a", "2"}};
  // The multimap form sorts by name, but the two values of "a" keep their insertion order ("x y"
  // before "2").
  EXPECT_EQ(EncodeQuery(m), "a=x+y&a=2&z=1");
}

TEST(QueryTest, ParseRoundTrip) {
  // "k" with no "=" gives the value "", the empty pairs between "&&" are skipped, "+" decodes to a
  // space and "%2B" to "+".
  auto parsed = ParseQuery("digest=sha256%3Aabc&_state=x+y%2B&k&k=2&&");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  QueryValues& values = *parsed;
  EXPECT_EQ(values["digest"], std::vector<std::string>{"sha256:abc"});
  EXPECT_EQ(values["_state"], std::vector<std::string>{"x y+"});
  EXPECT_EQ(values["k"], (std::vector<std::string>{"", "2"}));
  // "_state" sorts before "digest" because the map compares bytes and "_" (0x5F) is below "d"
  // (0x64).
  EXPECT_EQ(EncodeQuery(values), "_state=x+y%2B&digest=sha256%3Aabc&k=&k=2");

  // The strict parser stops at the first bad pair "b=%zz", before it reaches the semicolon in
  // "c=3;d". A semicolon on its own gives the separate error checked next.
  EXPECT_EQ(ParseQuery("a=1&b=%zz&c=3;d").error().Message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(ParseQuery("a=1;d").error().Message(), "invalid semicolon separator in query");
  // The lenient form keeps every pair that decodes.
  EXPECT_EQ(ParseQueryLenient("a=1&b=%zz&c=3;d&e=5"), (QueryValues{{"a", {"1"}}, {"e", {"5"}}}));
  // A truncated escape fails too, and the message quotes only the partial "%4".
  EXPECT_EQ(QueryUnescape("%4").error().Message(), "invalid URL escape \"%4\"");
}

}  // namespace
}  // namespace platform::http
