#include "quarrystack/remote/transport/error.h"

#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "platform/json/bind.h"
#include "quarrystack/remote/transport/backoff.h"

namespace quarrystack::remote::transport {
namespace {

namespace http = platform::http;
namespace io = platform::io;

std::unique_ptr<http::Response> MakeResponse(int status, std::string body, std::string method = "GET",
                                             std::string url = "https://reg.example/v2/team/app/manifests/v1") {
  auto resp = std::make_unique<http::Response>();
  resp->status_code = status;
  resp->body = std::make_unique<io::BytesReader>(std::move(body));
  if (!method.empty()) {
    auto req = std::make_shared<http::Request>();
    req->method = method;
    req->url = *http::ParseUrl(url);
    resp->request = req;
  }
  return resp;
}

TEST(ErrorTest, Messages) {
  struct Case {
    const char* name;
    int status;
    std::string body, method, url, want;
  };
  const std::string kUrl = "https://reg.example/v2/team/app/manifests/v1";
  const std::vector<Case> cases = {
      {"HEAD without body", 404, "", "HEAD", kUrl,
       "HEAD " + kUrl + ": unexpected status code 404 Not Found (HEAD responses have no body, use GET for details)"},
      {"GET without body", 503, "", "GET", kUrl, "GET " + kUrl + ": unexpected status code 503 Service Unavailable"},
      {"unregistered status", 599, "", "GET", kUrl, "GET " + kUrl + ": unexpected status code 599 "},
      {"plain text body", 404, "404 page not found\n", "GET", kUrl,
       "GET " + kUrl + R"(: unexpected status code 404 Not Found: 404 page not found\n)"},
      // The registry's text cannot retitle, clear or overwrite the terminal.
      {"plain text body with escape sequences", 400,
       "plain error \x1b]0;PWNED\x07\x1b[2J\x1b[31mRED\x1b[0m\rOVER", "GET", kUrl,
       "GET " + kUrl + R"(: unexpected status code 400 Bad Request: )"
       R"(plain error \x1b]0;PWNED\x07\x1b[2J\x1b[31mRED\x1b[0m\rOVER)"},
      {"diagnostic with escape sequences", 400,
       R"({"errors":[{"code":"X\u001b[2J","message":"m\u009b31m\r","detail":{"k":"\u0007v"}}]})", "GET", kUrl,
       "GET " + kUrl + R"(: X\x1b[2J: m\u009b31m\r; map[k:\x07v])"},
      {"two diagnostics with escape sequences", 400,
       R"({"errors":[{"code":"A","message":"\u001b]0;T\u0007"},{"code":"B","message":"\n"}]})", "GET", kUrl,
       "GET " + kUrl + R"(: multiple errors returned: A: \x1b]0;T\x07; B: \n)"},
      {"one diagnostic", 401,
       R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})", "GET", kUrl,
       "GET " + kUrl + ": UNAUTHORIZED: authentication required"},
      {"detail: array of one object", 401,
       R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required","detail":)"
       R"([{"Type":"repository","Name":"team/app","Action":"pull"}]}]})",
       "GET", kUrl,
       "GET " + kUrl + ": UNAUTHORIZED: authentication required; [map[Action:pull Name:team/app Type:repository]]"},
      {"null detail is absent", 404, R"({"errors":[{"code":"X","message":"m","detail":null}]})", "GET", kUrl,
       "GET " + kUrl + ": X: m"},
      {"two diagnostics", 400,
       R"({"errors":[{"code":"NAME_INVALID","message":"bad name"},{"code":"TAG_INVALID","message":"bad tag","detail":"v!"}]})",
       "PUT", kUrl, "PUT " + kUrl + ": multiple errors returned: NAME_INVALID: bad name; TAG_INVALID: bad tag; v!"},
      {"query redacted", 401, "", "GET",
       "https://auth.example/token?scope=repository%3Ateam%2Fapp%3Apull&service=reg&account=me",
       "GET https://auth.example/token?account=REDACTED&scope=repository%3Ateam%2Fapp%3Apull&service=reg: "
       "unexpected status code 401 Unauthorized"},
      {"password hidden", 404, "", "GET", "https://me:pw@reg.example/v2/",
       "GET https://me:***@reg.example/v2/: unexpected status code 404 Not Found"},
      {"no request", 500, "", "", "", "unexpected status code 500 Internal Server Error"},
      {"JSON without errors member reads as text", 500, R"({"message":"x"})", "GET", kUrl,
       "GET " + kUrl + R"(: unexpected status code 500 Internal Server Error: {"message":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = MakeResponse(c.status, c.body, c.method, c.url);
    platform::Error err = platform::ErrorOf(CheckError(*resp, {200}));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    const auto* e = platform::As<RegistryError>(platform::Wrap(err, "ctx"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status_code(), c.status);
    EXPECT_EQ(e->raw_body(), c.body);
  }
}

TEST(ErrorTest, LongBodyIsReadOnlyUpToTheLimit) {
  // A body one byte over the limit, followed by a marker that must stay unread.
  std::string body(kMaxErrorBodyBytes + 1, 'x');
  auto resp = MakeResponse(500, body + "TAIL", "GET", "https://reg.example/v2/");
  platform::Error err = platform::ErrorOf(CheckError(*resp, {200}));
  const auto* e = platform::As<RegistryError>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status_code(), 500);
  EXPECT_TRUE(e->body_truncated());
  EXPECT_EQ(e->raw_body().size(), kMaxErrorBodyBytes);
  // The message shows only the beginning of it, and says so.
  const std::string head = "GET https://reg.example/v2/: unexpected status code 500 Internal Server Error: ";
  const std::string suffix = " [error body truncated after 4096 bytes]";
  EXPECT_EQ(err.Message(), head + std::string(kMaxShownErrorBytes, 'x') + suffix);
  EXPECT_EQ(*io::ReadAll(*resp->body), "TAIL");

  // A body of exactly the limit is whole.
  auto exact = MakeResponse(500, std::string(kMaxErrorBodyBytes, 'x'));
  platform::Error whole = platform::ErrorOf(CheckError(*exact, {200}));
  EXPECT_FALSE(platform::As<RegistryError>(whole)->body_truncated());
}

TEST(ErrorTest, MessagesShowAtMostTheirLimitOfWhatTheRegistrySaid) {
  struct Case {
    const char* name;
    std::string body;
    std::string want_tail;
  };
  const std::string big(kMaxShownErrorBytes, 'x');
  const std::string many_diagnostics =
      R"({"errors":[)" + std::string(R"({"code":"C","message":"m"},)") + std::string(2000, ' ') +
      [] {
        std::string out;
        for (int i = 0; i < 1000; ++i) out += R"({"code":"C","message":"m"},)";
        return out;
      }() + R"({"code":"C","message":"m"}]})";
  const Case cases[] = {
      {"text at the limit is whole", big, ": " + big},
      {"one byte more is cut", big + "y", ": " + big + " [error body truncated after 4096 bytes]"},
      // An escape is never split: the cut falls before it.
      {"cut before an escape", std::string(kMaxShownErrorBytes - 2, 'x') + "\x1b",
       ": " + std::string(kMaxShownErrorBytes - 2, 'x') + " [error body truncated after 4094 bytes]"},
      {"many diagnostics are cut too", many_diagnostics, " [error body truncated after 4096 bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = MakeResponse(500, c.body);
    const std::string message = platform::ErrorOf(CheckError(*resp, {200})).Message();
    EXPECT_TRUE(message.ends_with(c.want_tail)) << message.substr(0, 200);
    EXPECT_LE(message.size(), kMaxShownErrorBytes + 200);
  }
}

TEST(ErrorTest, Temporary) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool want;
  };
  auto diag = [](std::vector<std::string> codes) {
    std::string s = R"({"errors":[)";
    for (size_t i = 0; i < codes.size(); ++i) s += std::string(i ? "," : "") + R"({"code":")" + codes[i] + R"(","message":"m"})";
    return s + "]}";
  };
  const std::vector<Case> cases = {
      {"429 without JSON", 429, "slow down", false},
      {"429 TOOMANYREQUESTS", 429, diag({"TOOMANYREQUESTS"}), true},
      {"500 with an other code", 500, diag({"MANIFEST_INVALID"}), false},
      {"500 without diagnostics", 500, "", true},
      {"408", 408, "", true},
      {"502", 502, "x", true},
      {"504", 504, "", true},
      {"404", 404, "", false},
      {"all temporary codes", 400, diag({"BLOB_UPLOAD_INVALID", "UNKNOWN", "UNAVAILABLE"}), true},
      {"one other code spoils it", 503, diag({"UNAVAILABLE", "DENIED"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = MakeResponse(c.status, c.body);
    platform::Error err = platform::ErrorOf(CheckError(*resp));
    const auto* e = platform::As<RegistryError>(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Temporary(), c.want);
    EXPECT_EQ(transport::IsTemporary(err), c.want);
  }
}

TEST(ErrorTest, AcceptedStatusLeavesBodyAndReadErrorsPassThrough) {
  auto resp = MakeResponse(200, "payload");
  EXPECT_TRUE(CheckError(*resp, {200, 401}));
  EXPECT_EQ(*io::ReadAll(*resp->body), "payload");

  static constexpr platform::SentinelError kBroken{"broken body"};
  class Failing final : public io::ReadCloser {
   public:
    platform::Result<size_t> Read(std::span<char>) override { return platform::Unexpected(kBroken); }
    platform::Status Close() override { return platform::Ok(); }
  };
  resp->status_code = 500;
  resp->body = std::make_unique<Failing>();
  EXPECT_TRUE(platform::ErrorOf(CheckError(*resp, {200})).SameAs(kBroken));
}

TEST(ErrorTest, FormatValue) {
  struct Case {
    std::string json, want;
  };
  const std::vector<Case> cases = {
      {R"("text")", "text"},         {"true", "true"},           {"null", "null"},
      {"1", "1"},                    {"-2.5", "-2.5"},            {"123456", "123456"},
      {"1000000", "1e+06"},          {"1234567", "1.234567e+06"}, {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},          {"1.5e300", "1.5e+300"},     {"[1,\"a\",[true]]", "[1 a [true]]"},
      {R"({"b":{"d":1,"c":[]},"a":"x"})", "map[a:x b:map[c:[] d:1]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(FormatValue(*platform::json::ParseValue(c.json)), c.want);
  }
}

// A body whose detail nests without end gives no diagnostics, rather than a
// value that copying or printing would recurse into until the stack ends.
TEST(ErrorTest, DeeplyNestedDetailIsNotFollowed) {
  std::string body = R"({"errors":[{"code":"X","detail":)" + std::string(10000, '[') + std::string(10000, ']') + "}]}";
  EXPECT_TRUE(ParseDiagnostics(body).empty());
  platform::Error err = platform::Error::Make<RegistryError>(ParseDiagnostics(body), 500, nullptr, body);
  EXPECT_TRUE(err.Message().starts_with("unexpected status code 500 Internal Server Error: {")) << err.Message().substr(0, 80);
}

}  // namespace
}  // namespace quarrystack::remote::transport
