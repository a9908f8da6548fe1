/*
 * Tests the challenge parser against a table of header values, each with the scheme and parameters
 * it should give. It then checks that only a 401 answer yields challenges, and which challenge is
 * picked from several. The cases cover white space, escapes, duplicates and each way parsing stops
 * early while keeping what it read.
 */
#include "quarrystack/remote/transport/challenge.h"

#include <gtest/gtest.h>

namespace quarrystack::remote::transport {
namespace {

namespace http = platform::http;

using Params = std::map<std::string, std::string>;

TEST(ChallengeTest, ParsesOneValue) {
  struct Case {
    const char* name;
    std::string value;
    std::string scheme;
    Params params;
  };
  // Each expected map holds only the parameters read before parsing stopped. For "stops at a
  // missing comma" the first quoted value is read and SkipSpace passes the space; no ',' follows,
  // so the loop ends with realm alone.
  const std::vector<Case> cases = {
      {"bearer with quoted realm and service", R"(Bearer realm="https://auth.example/token",service="reg.example")",
       "bearer", {{"realm", "https://auth.example/token"}, {"service", "reg.example"}}},
      {"scheme and names are lower-cased, values kept", R"(BASIC Realm="My Realm")", "basic", {{"realm", "My Realm"}}},
      {"scheme alone", "Negotiate", "negotiate", {}},
      {"token values", "Bearer realm=abc,service=x.y-z_1", "bearer", {{"realm", "abc"}, {"service", "x.y-z_1"}}},
      {"white space around parameters", "Bearer \t realm=\"r\" ,\r\n service=\"s\"  ", "bearer",
       {{"realm", "r"}, {"service", "s"}}},
      {"backslash escapes in a quoted string", R"(Bearer realm="a\"b\\c\d")", "bearer", {{"realm", R"(a"b\cd)"}}},
      {"separators inside a quoted string", R"(Bearer scope="repository:team/app:pull,push")", "bearer",
       {{"scope", "repository:team/app:pull,push"}}},
      {"a later duplicate replaces", R"(Bearer realm="one",REALM="two")", "bearer", {{"realm", "two"}}},
      {"stops at a missing '='", R"(Bearer realm="r",service,scope="s")", "bearer", {{"realm", "r"}}},
      {"stops at white space before '='", R"(Bearer realm ="r")", "bearer", {}},
      {"stops at an empty value", R"(Bearer realm="r",service="",scope="s")", "bearer", {{"realm", "r"}}},
      {"stops at an unterminated quoted string", R"(Bearer realm="r",service="unterminated)", "bearer",
       {{"realm", "r"}}},
      {"stops at a missing comma", R"(Bearer realm="r" service="s")", "bearer", {{"realm", "r"}}},
      {"a token value ends at a separator", "Bearer realm=a/b", "bearer", {{"realm", "a"}}},
      {"a non-ASCII octet is not a token character", "Bearer realm=caf\xc3\xa9", "bearer", {{"realm", "caf"}}},
      {"no scheme", R"(="x")", "", {}},
      {"leading space leaves the scheme empty", " Basic realm=x", "", {}},
      {"empty value", "", "", {}},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE prefixes any failure in this iteration with the case's name, so a failing row
    // can be told apart from the others.
    SCOPED_TRACE(c.name);
    AuthChallenge got = ParseChallenge(c.value);
    EXPECT_EQ(got.scheme, c.scheme);
    EXPECT_EQ(got.parameters, c.params);
  }
}

TEST(ChallengeTest, ParsesOnlyTheHeadersOf401) {
  http::Response resp;
  resp.status_code = 401;
  resp.header.Add("WWW-Authenticate", R"(Negotiate)");
  // This value begins with '=', so its scheme is empty and ParseChallenges drops it, leaving two
  // challenges in header order.
  resp.header.Add("Www-Authenticate", R"(="no scheme")");
  resp.header.Add("WWW-Authenticate", R"(Basic realm="r")");
  std::vector<AuthChallenge> got = ParseChallenges(resp);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (AuthChallenge{"negotiate", {}}));
  EXPECT_EQ(got[1], (AuthChallenge{"basic", {{"realm", "r"}}}));

  // The same headers under a status other than 401 give no challenges at all.
  resp.status_code = 403;
  EXPECT_TRUE(ParseChallenges(resp).empty());
}

TEST(ChallengeTest, PicksBasicOrBearerElseTheFirst) {
  const AuthChallenge negotiate{"negotiate", {}}, ntlm{"ntlm", {}}, basic{"basic", {{"realm", "r"}}},
      bearer{"bearer", {{"realm", "t"}}};
  EXPECT_EQ(PickFromMultipleChallenges({negotiate, basic}), basic);
  // Bearer comes before basic here, so the first match in list order wins rather than one scheme
  // being preferred.
  EXPECT_EQ(PickFromMultipleChallenges({negotiate, bearer, basic}), bearer);
  // With neither basic nor bearer present, the first challenge is returned.
  EXPECT_EQ(PickFromMultipleChallenges({ntlm, negotiate}), ntlm);
}

}  // namespace
}  // namespace quarrystack::remote::transport
