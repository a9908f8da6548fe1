// WWW-Authenticate values: ParseChallenge on arbitrary text, and the choice
// among the challenges of a 401 answer whose header holds one value per
// line. Property: a parsed challenge written back in the canonical form
// (quoted values, backslash escapes) parses to the same challenge.
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "quarrystack/remote/transport/challenge.h"

namespace transport = quarrystack::remote::transport;

namespace {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Describe(const transport::AuthChallenge& c) {
  std::string out = c.scheme;
  for (const auto& [k, v] : c.parameters) out += " " + k + "=" + Quote(v);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::View(data, size);
  transport::AuthChallenge c = transport::ParseChallenge(text);
  if (c.scheme.empty()) {
    PW_FUZZ_CHECK(c.parameters.empty(), Describe(c));
  } else {
    std::string written = c.scheme;
    const char* sep = " ";
    for (const auto& [k, v] : c.parameters) {
      PW_FUZZ_CHECK(!k.empty() && !v.empty(), Describe(c));
      written += sep + k + "=" + Quote(v);
      sep = ", ";
    }
    transport::AuthChallenge again = transport::ParseChallenge(written);
    PW_FUZZ_CHECK(again == c, Describe(c) + "\nagain: " + Describe(again));
  }

  platform::http::Response resp;
  resp.status_code = 401;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = std::min(text.find('\n', start), text.size());
    resp.header.Add("WWW-Authenticate", std::string(text.substr(start, nl - start)));
    start = nl + 1;
  }
  std::vector<transport::AuthChallenge> all = transport::ParseChallenges(resp);
  for (const auto& one : all) PW_FUZZ_CHECK(!one.scheme.empty(), Describe(one));
  if (!all.empty()) (void)transport::PickFromMultipleChallenges(all);
  return 0;
}
