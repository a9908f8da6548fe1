// The remote options: their order, their failures, the credentials they
// resolve and the transport they assemble.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "platform/io.h"
#include "quarrystack/logs/logs.h"
#include "quarrystack/remote/options.h"
#include "quarrystack/remote/transport/auth.h"
#include "quarrystack/remote/transport/error.h"
#include "testsupport/httptest/server.h"

namespace quarrystack::remote {
namespace {

namespace http = platform::http;
namespace io = platform::io;

// A keychain that answers with a fixed result and records what it was asked.
class FakeKeychain final : public authn::Keychain {
 public:
  // The stored answer, whether a value or an error, is returned on every call.
  explicit FakeKeychain(platform::Result<authn::AuthenticatorPtr> answer) : answer_(std::move(answer)) {}
  platform::Result<authn::AuthenticatorPtr> Resolve(const authn::Resource& target) override {
    // Each call records the resource's string, so a test can see both what was resolved and how
    // often.
    asked.push_back(target.String());
    return answer_;
  }
  std::vector<std::string> asked;

 private:
  platform::Result<authn::AuthenticatorPtr> answer_;
};

name::Repository Repo() { return *name::NewRepository("reg.example:5000/team/app"); }

// Only ApplyOptions runs here, so nothing has been finished yet: `auth` stays null and `transport`
// is still the default, unwrapped.
TEST(OptionsTest, DefaultsBeforeAnyOption) {
  auto o = ApplyOptions({});
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->platform, (image::Platform{.architecture = "amd64", .os = "linux"}));
  EXPECT_EQ(o->jobs, 4);
  EXPECT_EQ(o->retry_backoff.duration, std::chrono::seconds(1));
  EXPECT_EQ(o->retry_backoff.factor, 3.0);
  EXPECT_EQ(o->retry_backoff.jitter, 0.1);
  EXPECT_EQ(o->retry_backoff.steps, 3);
  // Options sets no cap, so the zero here is the Backoff record's own default.
  EXPECT_EQ(o->retry_backoff.cap, std::chrono::nanoseconds(0));
  EXPECT_EQ(o->transport, http::DefaultTransport());
  EXPECT_EQ(o->context, platform::Context::Background());
  EXPECT_FALSE(o->allow_nondistributable_artifacts);
  EXPECT_EQ(o->auth, nullptr);
  EXPECT_EQ(o->keychain, nullptr);
  EXPECT_EQ(o->updates, nullptr);
  EXPECT_EQ(DefaultRetryStatusCodes(), (std::vector<int>{408, 500, 502, 503, 504}));
}

TEST(OptionsTest, OptionsApplyInOrderAndTheFirstFailureEnds) {
  const image::Platform win{.architecture = "amd64", .os = "windows"};
  auto later = ApplyOptions({WithPlatform(win), WithJobs(2), WithJobs(8)});
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_EQ(later->platform, win);
  // The later WithJobs(8) replaces the earlier 2.
  EXPECT_EQ(later->jobs, 8);

  // WithJobs(0) refuses first. Because that ends ApplyOptions, the auth and keychain conflict that
  // follows is never checked, and the reported error is the jobs one.
  auto failed = ApplyOptions({WithJobs(0), WithAuth(authn::Anonymous()),
                              WithAuthFromKeychain(std::make_shared<FakeKeychain>(authn::Anonymous()))});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "jobs must be at least 1, got 0");
}

TEST(OptionsTest, CredentialsForTheTarget) {
  const authn::AuthenticatorPtr alice = authn::FromConfig({.username = "alice", .password = "s3cret"});
  const platform::Error broken = platform::Error::New("helper failed");

  auto keychain = std::make_shared<FakeKeychain>(alice);
  auto resolved = MakeOptions(Repo(), {WithAuthFromKeychain(keychain)});
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_EQ(resolved->auth, alice);
  // The keychain was asked exactly once, for the target repository, port included.
  EXPECT_EQ(keychain->asked, std::vector<std::string>{"reg.example:5000/team/app"});

  auto fixed = MakeOptions(Repo(), {WithAuth(alice)});
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->auth, alice);

  auto none = MakeOptions(Repo(), {});
  ASSERT_TRUE(none);
  // With neither auth nor a keychain, FinishOptions falls back to anonymous credentials.
  EXPECT_TRUE(authn::IsAnonymous(none->auth));

  auto failing =
      MakeOptions(Repo(), {WithAuthFromKeychain(std::make_shared<FakeKeychain>(platform::Unexpected(broken)))});
  ASSERT_FALSE(failing);
  // SameAs confirms that the keychain's error comes back as it was, not wrapped.
  EXPECT_TRUE(failing.error().SameAs(broken));

  // Both orders must give the same error, because the conflict is judged after all options have
  // run.
  for (bool keychain_first : {true, false}) {
    SCOPED_TRACE(keychain_first);
    auto chain = WithAuthFromKeychain(keychain);
    auto both = MakeOptions(Repo(), keychain_first ? std::vector<Option>{chain, WithAuth(alice)}
                                                   : std::vector<Option>{WithAuth(alice), chain});
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().Message(), "provide an option for either authn.Authenticator or authn.Keychain, not both");
  }
}

TEST(OptionsTest, TransportRetriesTheDefaultStatusesAndCarriesTheUserAgent) {
  std::mutex mu;
  // The handler runs on the server's thread, so the counter and the captured header are shared
  // with the test thread under `mu`.
  int hits = 0;       // guarded by mu
  std::string agent;  // guarded by mu
  auto srv = testsupport::httptest::Server::Start([&](httplib::Server& s) {
    s.Get("/v2/", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      agent = req.get_header_value("User-Agent");
      // The first request gets 503, one of the default retry statuses, so the retrying transport
      // sends it again and the second request gets 200.
      res.status = ++hits == 1 ? 503 : 200;
    });
  });
  auto o = MakeOptions(Repo(), {WithUserAgent("podwright/v1.0.0")});
  ASSERT_TRUE(o) << o.error().Message();
  http::Request req;
  req.url = *http::ParseUrl(srv->Url("/v2/"));
  auto resp = http::Client(o->transport).Do(std::move(req));
  ASSERT_TRUE(resp) << resp.error().Message();
  (*resp)->body->Close().IgnoreError();
  EXPECT_EQ((*resp)->status_code, 200);
  std::lock_guard<std::mutex> lock(mu);
  // Two hits mean the client saw only the retried success, never the 503.
  EXPECT_EQ(hits, 2);
  // The user's text is placed in front of the library's own agent string.
  EXPECT_EQ(agent, "podwright/v1.0.0 quarrystack/v0.8.0");

  // An already authenticating transport is used as it is.
  auto wrapper = std::make_shared<transport::Wrapper>(http::DefaultTransport());
  auto passed = MakeOptions(Repo(), {WithTransport(wrapper), WithUserAgent("x")});
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->transport, wrapper);
}

TEST(OptionsTest, ByteSizes) {
  // "9999999999999999" uses factor 1, which passes the overflow check, so its refusal comes from
  // ParseLeadingCount itself.
  const std::pair<std::string_view, std::optional<int64_t>> cases[] = {
      {"1048576", 1048576},
      {"8MiB", 8 << 20},
      {"512KiB", 512 << 10},
      {"1GiB", int64_t{1} << 30},
      {"100kB", 100000},
      {"3B", 3},
      {"8589934591GiB", int64_t{8589934591} << 30},
      // Refused: zero, blanks, signs, fractions, other units, and sizes past
      // the largest byte count rather than a count that wrapped around.
      {"0", std::nullopt},
      {"0MiB", std::nullopt},
      {"", std::nullopt},
      {"MiB", std::nullopt},
      {"4 KiB", std::nullopt},
      {"-1", std::nullopt},
      {"1.5MiB", std::nullopt},
      {"8mib", std::nullopt},
      {"8589934592GiB", std::nullopt},
      {"999999999999999GiB", std::nullopt},
      {"9999999999999999", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseByteSize(text), want);
  }
}

TEST(OptionsTest, DefaultRetryPredicate) {
  auto temporary = platform::Error::Make<http::NetError>("i/o timeout", true, true);
  auto reset = platform::Wrap(platform::Error(http::ErrConnectionReset), "read tcp");
  // This is a 500 carrying a DENIED diagnostic. The predicate judges the error, not the status
  // code, and the test expects IsTemporary to reject it.
  auto not_temporary_status = platform::Error::Make<transport::RegistryError>(
      std::vector<transport::Diagnostic>{{.code = "DENIED", .message = "no"}}, 500, nullptr, "");
  struct Case {
    const char* name;
    platform::Error err;
    bool want;
  };
  const std::vector<Case> cases = {
      {"none", platform::Error(), false},
      {"temporary", temporary, true},
      {"unexpected EOF, wrapped", platform::Wrap(platform::Error(io::ErrUnexpectedEOF), "reading body"), true},
      {"EOF", platform::Error(io::ErrEOF), true},
      {"broken pipe", platform::Error(http::ErrBrokenPipe), true},
      {"connection reset, wrapped", reset, true},
      {"500 with a lasting diagnostic", not_temporary_status, false},
      {"anything else", platform::Error::New("bad"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io::StringWriter warnings;
    // The warning sink is captured for each case and reset to null right after the call, because
    // `warnings` is destroyed at the end of each iteration.
    logs::Warn().SetOutput(&warnings);
    const bool got = DefaultRetryPredicate(c.err);
    logs::Warn().SetOutput(nullptr);
    EXPECT_EQ(got, c.want);
    // A true answer must log exactly one line, "retrying <message>", and a false answer must log
    // nothing.
    EXPECT_EQ(warnings.str(), c.want ? "retrying " + c.err.Message() + "\n" : "");
  }
}

}  // namespace
}  // namespace quarrystack::remote
