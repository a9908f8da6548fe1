/*
 * Checks how RedactUrl re-encodes and redacts several queries, and that RedactError finds a
 * wrapped URL error, redacts it, drops the wrapping and keeps the cause. Errors that are not URL
 * errors pass through untouched.
 */
#include "quarrystack/remote/transport/redact.h"

#include <gtest/gtest.h>

namespace quarrystack::remote::transport {
namespace {

namespace http = platform::http;

TEST(RedactTest, URLHidesAllButShowableParameters) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"https://auth.example/token?service=reg&scope=repository%3Ateam%2Fapp%3Apull&account=me",
       "https://auth.example/token?account=REDACTED&scope=repository%3Ateam%2Fapp%3Apull&service=reg"},
      {"https://r.example/v2/a/blobs/uploads/x?_state=secret&digest=sha256%3Aab&mount=sha256:cd&from=a/b",
       "https://r.example/v2/a/blobs/uploads/x?_state=REDACTED&digest=sha256%3Aab&from=a%2Fb&mount=sha256%3Acd"},
      {"https://r.example/v2/tags/list?n=10&last=x&X-Amz-Signature=s&X-Amz-Signature=t",
       "https://r.example/v2/tags/list?X-Amz-Signature=REDACTED&X-Amz-Signature=REDACTED&last=x&n=10"},
      {"https://r.example/v2/", "https://r.example/v2/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = http::ParseUrl(c.in);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(RedactUrl(*u).String(), c.want);
    // The input URL is not modified by redaction.
    EXPECT_EQ(u->String(), http::ParseUrl(c.in)->String()) << "the given URL is unchanged";
  }
}

TEST(RedactTest, ErrorRewritesTheURLErrorAndDropsWrapping) {
  auto u = http::ParseUrl("https://r.example/v2/a/blobs/sha256:x?token=abc&digest=d");
  ASSERT_TRUE(u);
  platform::Error cause = platform::Error::New("connection refused");
  platform::Error err = platform::Wrap(http::UrlError::New("GET", *u, cause), "outer");
  platform::Error got = RedactError(err);
  const auto* ue = platform::As<http::UrlError>(got);
  ASSERT_NE(ue, nullptr);
  EXPECT_EQ(ue->url(), "https://r.example/v2/a/blobs/sha256:x?digest=d&token=REDACTED");
  EXPECT_EQ(got.Message(), "Get \"https://r.example/v2/a/blobs/sha256:x?digest=d&token=REDACTED\": connection refused");
  // The rebuilt URL error still wraps the original cause.
  EXPECT_TRUE(platform::Is(got, cause));

  platform::Error other = platform::Error::New("not a url error");
  EXPECT_TRUE(RedactError(other).SameAs(other));
  // An empty error stays empty.
  EXPECT_FALSE(RedactError(platform::Error()));
}

}  // namespace
}  // namespace quarrystack::remote::transport
