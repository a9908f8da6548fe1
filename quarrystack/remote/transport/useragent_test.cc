/*
 * Checks that the user-agent transport replaces the User-Agent header rather than adding to it,
 * both with and without caller text.
 */
#include "quarrystack/remote/transport/useragent.h"

#include <gtest/gtest.h>

namespace quarrystack::remote::transport {
namespace {

namespace http = platform::http;

class Capture final : public http::RoundTripper {
 public:
  platform::Result<std::unique_ptr<http::Response>> RoundTrip(http::Request req) override {
    // Records every User-Agent value of each request, so a leftover header would show up as a
    // second entry.
    agents.push_back(req.header.Values("User-Agent"));
    auto resp = std::make_unique<http::Response>();
    resp->status_code = 200;
    resp->body = std::make_unique<platform::io::BytesReader>("");
    return resp;
  }
  std::vector<std::vector<std::string>> agents;
};

TEST(UserAgentTest, ReplacesTheHeader) {
  auto inner = std::make_shared<Capture>();
  http::Request req;
  req.header.Add("User-Agent", "curl/8");
  req.header.Add("User-Agent", "other");
  // Each round trip gets a clone, so both start from the same two header values.
  ASSERT_TRUE(NewUserAgent(inner)->RoundTrip(req.Clone()));
  ASSERT_TRUE(NewUserAgent(inner, "podwright/v1.0.0")->RoundTrip(req.Clone()));
  EXPECT_EQ(inner->agents, (std::vector<std::vector<std::string>>{{"quarrystack/v0.8.0"},
                                                                   {"podwright/v1.0.0 quarrystack/v0.8.0"}}));
}

}  // namespace
}  // namespace quarrystack::remote::transport
