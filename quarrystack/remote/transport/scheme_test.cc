/*
 * Table tests for CanonicalAddress and MatchesHost: each case gives its inputs and expected
 * result, and SCOPED_TRACE labels any failure with those inputs.
 */
#include "quarrystack/remote/transport/scheme.h"

#include <gtest/gtest.h>

namespace quarrystack::remote::transport {
namespace {

namespace http = platform::http;

TEST(SchemeTest, CanonicalAddress) {
  struct Case {
    std::string host, scheme, want;
  };
  // Covers a trailing colon (empty port filled with the default), bare and bracketed IPv6, a zone
  // suffix kept as written, and two texts that fail SplitHostPort and so come back unchanged.
  const std::vector<Case> cases = {
      {"myreg", "https", "myreg:443"},
      {"myreg", "http", "myreg:80"},
      {"myreg:5000", "https", "myreg:5000"},
      {"myreg:", "https", "myreg:443"},
      {"10.0.0.1", "http", "10.0.0.1:80"},
      {"::1", "https", "[::1]:443"},
      {"[::1]:5000", "http", "[::1]:5000"},
      {"[::1]:", "https", "[::1]:443"},
      {"[::1]", "https", "[::1]:443"},
      {"[fe80::1%25en0]:443", "https", "[fe80::1%25en0]:443"},
      // Texts that do not split are kept as they are.
      {"a]:b:c", "https", "a]:b:c"},
      {"[a]b]:80", "https", "[a]b]:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.scheme);
    EXPECT_EQ(CanonicalAddress(c.host, c.scheme), c.want);
  }
}

TEST(SchemeTest, MatchesHost) {
  struct Case {
    std::string registry, url, host_header, scheme;
    bool want;
  };
  const std::vector<Case> cases = {
      {"myreg", "https://myreg/v2/", "", "https", true},
      {"myreg", "https://myreg:443/v2/", "", "https", true},
      {"myreg:443", "https://myreg/v2/", "", "https", true},
      {"myreg", "http://myreg:443/v2/", "", "http", false},
      {"myreg", "https://myreg:5000/v2/", "", "https", false},
      {"myreg", "https://storage.example/blob", "", "https", false},
      {"myreg", "https://myreg.evil.example/v2/", "", "https", false},
      // The Host header names the registry although the URL does not.
      {"myreg", "https://10.0.0.1/v2/", "myreg", "https", true},
      {"myreg", "https://10.0.0.1/v2/", "other", "https", false},
      {"[::1]:5000", "http://[::1]:5000/v2/", "", "http", true},
      {"[::1]", "https://[::1]:443/v2/", "", "https", true},
      {"[::1]:5000", "http://[::2]:5000/v2/", "", "http", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.registry + " " + c.url + " " + c.host_header);
    http::Request req;
    // Dereferenced without a check, so every URL in the table must parse.
    req.url = *http::ParseUrl(c.url);
    // An empty host_header means no Host header at all, which MatchesHost skips.
    if (!c.host_header.empty()) req.header.Set("Host", c.host_header);
    EXPECT_EQ(MatchesHost(c.registry, req, c.scheme), c.want);
  }
}

}  // namespace
}  // namespace quarrystack::remote::transport
