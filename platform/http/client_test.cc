/*
 * Tests Client::Do's redirect handling against a local server whose handler records every request
 * it receives and answers with the status and Location named in the query, with an endless chain
 * of 302s under /loop/, or with a final "final <method>" body. The cases check which redirects are
 * followed, how the method, body and Content-Type carry over, the ten-hop limit, the refusals and
 * unparsable Locations that end in UrlErrors, the dropping of credentials on another host, and the
 * wrapping of transport errors. CountingTransport wraps a real transport to show that every hop
 * passes through the client's transport.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "platform/http/http.h"
#include "testsupport/common/common.h"
#include "testsupport/httptest/server.h"

namespace platform::http {
namespace {

using testsupport::ScopedEnv;
using testsupport::httptest::Server;

// One request as the server saw it; a header the request lacked is an empty string.
struct Seen {
  std::string method, path, body, content_type, authorization;
};

// Records what the server receives; every path below "/redirect" answers
// with the status and Location given in its query.
class RedirectServer {
 public:
  RedirectServer() {
    // The handler runs on the server's threads while the test reads seen_ on its own, so every
    // access to seen_ holds mu_.
    srv_ = Server::Start([this](httplib::Server& s) {
      auto handle = [this](const httplib::Request& r, httplib::Response& w) {
        {
          std::lock_guard lock(mu_);
          seen_.push_back({r.method, r.path, r.body, r.get_header_value("Content-Type"),
                           r.get_header_value("Authorization")});
        }
        // The query decides before the path: "?code=302&to=final%3Fx%3D1" answers 302 with
        // Location "final?x=1"; without "to" there is no Location at all. The "redirect body" text
        // lets a test tell that it got this redirect itself as its response.
        if (r.has_param("code")) {
          w.status = std::stoi(r.get_param_value("code"));
          if (r.has_param("to")) w.set_header("Location", r.get_param_value("to"));
          w.set_content("redirect body", "text/plain");
          return;
        }
        // substr(6) skips "/loop/", so "/loop/3" answers 302 to "/loop/4", and so on without end.
        if (r.path.starts_with("/loop/")) {
          int n = std::stoi(r.path.substr(6));
          w.status = 302;
          w.set_header("Location", "/loop/" + std::to_string(n + 1));
          return;
        }
        w.set_content("final " + r.method, "text/plain");
      };
      // Only these four methods are routed to the handler.
      s.Get("/.*", handle);
      s.Post("/.*", handle);
      s.Put("/.*", handle);
      s.Patch("/.*", handle);
    });
  }
  std::string Url(const std::string& path) const { return srv_->Url(path); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Called before each case so that seen() holds only that case's hops.
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  // Declared last so it is destroyed first: the server stops before mu_ and seen_, which its
  // handler uses, go away.
  std::unique_ptr<Server> srv_;
};

// Counts the hops that pass through it.
class CountingTransport final : public RoundTripper {
 public:
  explicit CountingTransport(TransportPtr inner) : inner_(std::move(inner)) {}
  // Records the URL before passing the request on; the mutex is there because a RoundTripper may
  // be called concurrently.
  Result<std::unique_ptr<Response>> RoundTrip(Request req) override {
    {
      std::lock_guard lock(mu_);
      urls_.push_back(req.url.String());
    }
    return inner_->RoundTrip(std::move(req));
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mu_);
    return urls_;
  }

 private:
  TransportPtr inner_;
  std::mutex mu_;
  std::vector<std::string> urls_;
};

// An empty body means no body and no Content-Type; reopenable=false leaves get_body null, which
// makes a 307 or 308 of a request with a body fail. The lambda holds its own copy of body, so each
// call yields a fresh reader over the same bytes.
Request ClientRequest(const std::string& method, const std::string& url, std::string body = "", bool reopenable = true) {
  Request req;
  req.method = method;
  req.url = *ParseUrl(url);
  if (!body.empty()) {
    req.body = std::make_unique<io::BytesReader>(body);
    req.content_length = static_cast<int64_t>(body.size());
    if (reopenable) {
      req.get_body = [body]() -> Result<std::unique_ptr<io::ReadCloser>> {
        return std::make_unique<io::BytesReader>(body);
      };
    }
    req.header.Set("Content-Type", "application/octet-stream");
  }
  return req;
}

class ClientTest : public ::testing::Test {
 protected:
  // Clears the proxy variables so that no proxy setting of the host's environment applies to these
  // requests.
  void SetUp() override { env_.ClearProxies(); }
  ScopedEnv env_;
  RedirectServer server_;
};

TEST_F(ClientTest, RedirectRules) {
  struct Case {
    int code;
    std::string method;
    std::string location;  // relative to /dir/redirect
    std::string want_method;
    std::string want_path;
    std::string want_body;
  };
  const Case cases[] = {
      {303, "GET", "/final", "GET", "/final", ""},
      {302, "GET", "final?x=1", "GET", "/dir/final", ""},
      {301, "GET", "../up", "GET", "/up", ""},
      {307, "PUT", "/final", "PUT", "/final", "payload"},
      {308, "POST", "//" + server_.Url("").substr(7) + "/other", "POST", "/other", "payload"},
  };
  auto counting = std::make_shared<CountingTransport>(NewTransport());
  Client client(counting);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} -> {}", c.code, c.method, c.location));
    server_.clear();
    // QueryEscape keeps the "?" and "&" of the target from splitting the outer query.
    std::string url = server_.Url(fmt::format("/dir/redirect?code={}&to={}", c.code, QueryEscape(c.location)));
    auto resp = client.Do(ClientRequest(c.method, url, c.method == "GET" ? "" : "payload"));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ((*resp)->status_code, 200);
    EXPECT_EQ(*io::ReadAll(*(*resp)->body), "final " + c.want_method);
    (*resp)->body->Close().IgnoreError();
    // The response carries the request of the last hop, so this shows the method the target
    // received.
    EXPECT_EQ((*resp)->request->method, c.want_method);
    auto seen = server_.seen();
    // Exactly two hops each: the redirect, then its target.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, c.method == "GET" ? "" : "payload");
    EXPECT_EQ(seen[1].method, c.want_method);
    EXPECT_EQ(seen[1].path, c.want_path);
    EXPECT_EQ(seen[1].body, c.want_body);
    // Content-Type survives only where the body is resent (307, 308); for 301 to 303 the client
    // deletes it.
    EXPECT_EQ(seen[1].content_type, c.want_body.empty() ? "" : "application/octet-stream");
  }
  // Every hop went through the client's transport.
  EXPECT_EQ(counting->urls().size(), 2 * std::size(cases));
}

// Do counts a redirect after each answer, so it requests /loop/0 to /loop/9 (ten hops) and fails
// on the tenth count; the error names /loop/10, the target it never requested.
TEST_F(ClientTest, StopsAfterTenRedirects) {
  Client client(NewTransport());
  auto resp = client.Do(ClientRequest("GET", server_.Url("/loop/0")));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), fmt::format("Get \"{}\": stopped after 10 redirects", server_.Url("/loop/10")));
  EXPECT_NE(As<UrlError>(resp.error()), nullptr);
  EXPECT_EQ(server_.seen().size(), 10u);
  EXPECT_EQ(server_.seen().back().path, "/loop/9");
}

TEST_F(ClientTest, RedirectsThatCannotBeFollowed) {
  Client client(NewTransport());
  {
    SCOPED_TRACE("307 with a body that cannot be reopened");
    // The error names /final because Do moves to the target before finding that the body cannot be
    // reopened; the server sees only the first hop.
    std::string url = server_.Url("/r?code=307&to=/final");
    auto resp = client.Do(ClientRequest("PUT", url, "payload", /*reopenable=*/false));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(),
              fmt::format("Put \"{}\": cannot follow 307 redirect: the request body cannot be sent again",
                          server_.Url("/final")));
    EXPECT_EQ(server_.seen().size(), 1u);
  }
  // Nine method and status pairs, each refused after the first hop; the error names the URL first
  // requested, not /final.
  for (int code : {301, 302, 303}) {
    for (const char* method : {"PUT", "PATCH", "POST"}) {
      // Followed as a GET, a write would read the target instead: a manifest
      // PUT redirected so would end with the tag's old manifest and no error.
      SCOPED_TRACE(fmt::format("{} to a {}", code, method));
      server_.clear();
      std::string url = server_.Url(fmt::format("/r?code={}&to=/final", code));
      auto resp = client.Do(ClientRequest(method, url, "payload"));
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().Message(),
                fmt::format("{} \"{}\": refusing to follow a {} {} redirect of a {} request: only 307 and 308 keep "
                            "its method and body",
                            UrlError::OpFor(method), url, code, StatusText(code), method));
      EXPECT_EQ(server_.seen().size(), 1u);
    }
  }
  {
    SCOPED_TRACE("a Location with control characters");
    // A Location holding control characters: the message must show them escaped, in both the
    // header and the parse error.
    std::string url = server_.Url("/r?code=302&to=" + QueryEscape("/x\x1b]0;PWNED\x07"));
    auto resp = client.Do(ClientRequest("GET", url));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(),
              fmt::format("Get \"{}\": failed to parse Location header \"/x\\x1b]0;PWNED\\x07\": parse "
                          "\"/x\\x1b]0;PWNED\\x07\": a URL may not hold a control character",
                          url));
  }
  {
    SCOPED_TRACE("a Location that does not parse");
    std::string url = server_.Url("/r?code=302&to=http%3A%2F%2Fh%3Ax%2F");
    auto resp = client.Do(ClientRequest("GET", url));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(),
              fmt::format("Get \"{}\": failed to parse Location header \"http://h:x/\": parse \"http://h:x/\": "
                          "invalid port \":x\" after host",
                          url));
  }
  {
    // Without "to" the 302 has no Location, so Do returns it, and its body is still readable.
    SCOPED_TRACE("no Location: the redirect is the answer");
    auto resp = client.Do(ClientRequest("GET", server_.Url("/r?code=302")));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ((*resp)->status_code, 302);
    EXPECT_EQ(*io::ReadAll(*(*resp)->body), "redirect body");
  }
}

TEST_F(ClientTest, CallerCredentialsFollowOnlyToTheSameHost) {
  // Its URL differs from server_'s at least in port, and KeepsCredentials treats a different port
  // as another host.
  RedirectServer other;
  Client client(NewTransport());
  for (bool same_host : {true, false}) {
    SCOPED_TRACE(same_host ? "same host" : "other host");
    server_.clear();
    other.clear();
    std::string target = same_host ? server_.Url("/final") : other.Url("/final");
    auto req = ClientRequest("GET", server_.Url("/r?code=302&to=" + QueryEscape(target)));
    // The value is opaque here; the test only checks whether it arrives.
    req.header.Set("Authorization", "Basic dTpw");
    auto resp = client.Do(std::move(req));
    ASSERT_TRUE(resp) << resp.error().Message();
    auto seen = same_host ? server_.seen() : other.seen();
    ASSERT_FALSE(seen.empty());
    // The last request seen is the hop to /final.
    EXPECT_EQ(seen.back().authorization, same_host ? "Basic dTpw" : "");
  }
}

TEST_F(ClientTest, TransportErrorsBecomeUrlErrors) {
  class Failing final : public RoundTripper {
   public:
    // A plain error with no URL of its own, so any URL in the message must come from Do's
    // wrapping.
    Result<std::unique_ptr<Response>> RoundTrip(Request) override { return Unexpected(Error::New("boom")); }
  };
  Client client(std::make_shared<Failing>());
  auto resp = client.Do(ClientRequest("PATCH", "https://reg.test/v2/x/blobs/uploads/1?_state=s"));
  ASSERT_FALSE(resp);
  // Op "Patch" comes from OpFor, and the URL is shown as given.
  EXPECT_EQ(resp.error().Message(), "Patch \"https://reg.test/v2/x/blobs/uploads/1?_state=s\": boom");
  ASSERT_NE(As<UrlError>(resp.error()), nullptr);
  // DeclaredTemporary yields an optional: it is present because UrlError declares itself, and
  // false because "boom" declares nothing.
  EXPECT_EQ(DeclaredTemporary(resp.error()), false);
}

}  // namespace
}  // namespace platform::http
