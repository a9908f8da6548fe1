/*
 * Table tests of proxy selection and loopback detection, run against an environment built from a
 * map so that no process variables are read.
 */
#include "platform/http/internal/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace platform::http::internal {
namespace {

// Returns a lookup over a copy of vars. A name absent from the map yields nullopt, which differs
// from a name mapped to an empty string.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyForTest, Rules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string want;  // the proxy URL, or "" for a direct connection
  };
  // The two proxies differ so that each case shows which variable was chosen; with_no_proxy adds
  // NO_PROXY to a copy of them.
  const std::map<std::string, std::string> both{{"HTTPS_PROXY", "http://sp:3128"}, {"HTTP_PROXY", "plain:8080"}};
  auto with_no_proxy = [&](std::string no_proxy) {
    auto env = both;
    env["NO_PROXY"] = std::move(no_proxy);
    return env;
  };
  const Case cases[] = {
      {both, "https://index.docker.io/v2/", "http://sp:3128"},
      // Without scheme the proxy is taken as http://.
      {both, "http://reg.example/v2/", "http://plain:8080"},
      {{}, "https://index.docker.io/v2/", ""},
      // Lower-case spellings count; upper case wins when both are set.
      {{{"https_proxy", "http://lower:1"}}, "https://h/", "http://lower:1"},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}}, "https://h/", "http://upper:1"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:1"}}, "https://h/", "http://lower:1"},
      // Loopback and localhost never go through a proxy.
      {both, "https://localhost:5000/v2/", ""},
      {both, "https://127.0.0.1:5000/v2/", ""},
      {both, "http://127.9.9.9/", ""},
      {both, "https://[::1]:5000/v2/", ""},
      {both, "https://localhost.example/", "http://sp:3128"},
      // NO_PROXY forms.
      {with_no_proxy("*"), "https://h/", ""},
      {with_no_proxy("example.com"), "https://example.com/", ""},
      {with_no_proxy("example.com"), "https://reg.example.com/", ""},
      {with_no_proxy("example.com"), "https://badexample.com/", "http://sp:3128"},
      {with_no_proxy(".example.com"), "https://example.com/", "http://sp:3128"},
      {with_no_proxy(".example.com"), "https://reg.example.com/", ""},
      {with_no_proxy("*.example.com"), "https://reg.example.com/", ""},
      {with_no_proxy(" other , Example.COM:5000 "), "https://example.com:5000/", ""},
      {with_no_proxy("example.com:5000"), "https://example.com/", "http://sp:3128"},
      {with_no_proxy("example.com:443"), "https://example.com/", ""},
      {with_no_proxy("10.0.0.0/8"), "https://10.1.2.3/", ""},
      {with_no_proxy("10.0.0.0/8"), "https://11.1.2.3/", "http://sp:3128"},
      {with_no_proxy("192.168.1.1"), "https://192.168.1.1:5000/", ""},
      {with_no_proxy("192.168.1.1:80"), "https://192.168.1.1/", "http://sp:3128"},
      {with_no_proxy("2001:db8::/32"), "https://[2001:db8::1]/", ""},
      {with_no_proxy("example.com"), "https://10.0.0.1/", "http://sp:3128"},
      {{{"HTTPS_PROXY", "http://sp:3128"}, {"no_proxy", "h"}}, "https://h/", ""},
  };
  for (const auto& c : cases) {
    std::string env_text;
    for (const auto& [k, v] : c.env) env_text += k + "=" + v + " ";
    // Labels any failure with the URL and the environment, since the cases carry no names.
    SCOPED_TRACE(c.url + " with " + env_text);
    auto url = ParseUrl(c.url);
    ASSERT_TRUE(url);
    auto got = ProxyFor(*url, Env(c.env));
    ASSERT_TRUE(got) << got.error().Message();
    // A direct connection (nullopt) compares as the empty string, as want expects.
    EXPECT_EQ(*got ? (*got)->String() : "", c.want);
  }
}

TEST(ProxyForTest, LoopbackAddresses) {
  for (const char* yes : {"127.0.0.1", "127.255.0.1", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(IsLoopback(yes)) << yes;
  for (const char* no : {"10.0.0.1", "::2", "localhost", "", "128.0.0.1"}) EXPECT_FALSE(IsLoopback(no)) << no;
}

}  // namespace
}  // namespace platform::http::internal
