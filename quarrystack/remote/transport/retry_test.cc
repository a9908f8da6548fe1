/*
 * Tests the retrying transport with a scripted inner transport that records each request body it
 * receives and tracks what becomes of each response body. Sleeps replaces the back-off clock with
 * one that records waits and uses a random value of 0, so the schedule can be checked exactly in
 * nanoseconds. The cases cover retryable statuses, temporary and permanent errors, the no-retry
 * mark, reopening of request bodies and a custom predicate and back-off.
 */
#include "quarrystack/remote/transport/retry.h"

#include <gtest/gtest.h>

#include <mutex>

#include "quarrystack/remote/transport/error.h"

namespace quarrystack::remote::transport {
namespace {

namespace http = platform::http;
namespace io = platform::io;
using std::chrono::nanoseconds;

// What became of a response body (it outlives the body).
struct BodyState {
  bool closed = false;
  size_t remaining = 0;
};

class TrackedBody final : public io::ReadCloser {
 public:
  TrackedBody(std::string data, std::shared_ptr<BodyState> state) : r_(std::move(data)), state_(std::move(state)) {
    // remaining is refreshed on every read, so 0 afterwards means the body was fully consumed.
    state_->remaining = r_.Remaining();
  }
  platform::Result<size_t> Read(std::span<char> buf) override {
    auto n = r_.Read(buf);
    state_->remaining = r_.Remaining();
    return n;
  }
  // Close only records that it happened, so the test can tell closed bodies from merely read ones.
  platform::Status Close() override {
    state_->closed = true;
    return platform::Ok();
  }

 private:
  io::BytesReader r_;
  std::shared_ptr<BodyState> state_;
};

// Answers each request with the next scripted outcome (the last repeats) and
// records what it was sent.
class ScriptedTransport final : public http::RoundTripper {
 public:
  struct Outcome {
    int status = 0;  // 0: fail with err
    std::string body;
    platform::Error err;
  };
  explicit ScriptedTransport(std::vector<Outcome> script) : script_(std::move(script)) {}

  platform::Result<std::unique_ptr<http::Response>> RoundTrip(http::Request req) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::string sent;
    // The whole request body is read, so bodies_sent shows what each attempt carried ("" when it
    // had no body).
    if (req.body) sent = *io::ReadAll(*req.body);
    bodies_sent.push_back(sent);
    // Attempt k gets script[min(k-1, size-1)]; with the script {503}, every attempt gets 503.
    const Outcome& o = script_[std::min(bodies_sent.size() - 1, script_.size() - 1)];
    if (o.status == 0) return platform::Unexpected(o.err);
    auto resp = std::make_unique<http::Response>();
    resp->status_code = o.status;
    // Only responses get a BodyState, so bodies[k] is the k-th attempt that returned a response.
    bodies.push_back(std::make_shared<BodyState>());
    resp->body = std::make_unique<TrackedBody>(o.body, bodies.back());
    resp->request = std::make_shared<http::Request>(req.Clone());
    return resp;
  }

  std::vector<std::string> bodies_sent;
  std::vector<std::shared_ptr<BodyState>> bodies;

 private:
  std::mutex mu_;
  std::vector<Outcome> script_;
};

struct Sleeps {
  std::vector<int64_t> waits;
  // The sleep returns at once after recording. A random value of 0 removes jitter, so the waits
  // are exactly duration × factor^k.
  BackoffEnv env() {
    return {.sleep =
                [this](const platform::ContextPtr&, nanoseconds d) {
                  waits.push_back(d.count());
                  return platform::Ok();
                },
            .random = [] { return 0.0; }};
  }
};

// Reports itself as temporary, so the default predicate retries it, as the "temporary error" cases
// expect.
class Temp final : public platform::ErrorImpl, public platform::TemporaryError {
 public:
  std::string Message() const override { return "temporary"; }
  bool Temporary() const override { return true; }
};

http::Request Get() {
  http::Request req;
  req.url = *http::ParseUrl("https://reg.example/v2/");
  return req;
}

const std::vector<int> kRetryCodes = {408, 500, 502, 503, 504};

// Three 503s under the default three steps give three attempts with waits of 100 ms and then 300
// ms (100 ms × 3).
TEST(RetryTransportTest, StatusInCodesIsRetriedAndTheLastResponseComesBackConsumed) {
  auto inner = std::make_shared<ScriptedTransport>(std::vector<ScriptedTransport::Outcome>{{503, "busy"}});
  Sleeps s;
  auto t = NewRetry(inner, {.codes = kRetryCodes, .env = s.env()});
  auto resp = t->RoundTrip(Get());
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ((*resp)->status_code, 503);
  ASSERT_EQ(inner->bodies.size(), 3u);
  EXPECT_EQ(s.waits, (std::vector<int64_t>{100'000'000, 300'000'000}));
  EXPECT_TRUE(inner->bodies[0]->closed);
  EXPECT_TRUE(inner->bodies[1]->closed);
  // The last body was read to its end by CheckError inside the transport but left open for the
  // caller.
  EXPECT_FALSE(inner->bodies[2]->closed) << "the caller closes the last response";
  EXPECT_EQ(inner->bodies[2]->remaining, 0u);
  // The caller's own check then has no body to show.
  EXPECT_EQ(platform::ErrorOf(CheckError(**resp, {200})).Message(), "GET https://reg.example/v2/: unexpected status code 503 Service Unavailable");
  (*resp)->body->Close().IgnoreError();
}

TEST(RetryTransportTest, AttemptRules) {
  using O = ScriptedTransport::Outcome;
  platform::Error temp = platform::Error::Make<Temp>();
  const std::string diag500 = R"({"errors":[{"code":"MANIFEST_INVALID","message":"m"}]})";
  struct Case {
    const char* name;
    std::vector<O> script;
    std::vector<int> codes;
    bool never;
    int want_attempts;
    int want_status;  // 0: an error
  };
  const std::vector<Case> cases = {
      {"success at once", {{200, "ok"}}, kRetryCodes, false, 1, 200},
      {"temporary error then success", {{0, "", temp}, {200, "ok"}}, kRetryCodes, false, 2, 200},
      {"temporary error three times", {{0, "", temp}}, kRetryCodes, false, 3, 0},
      {"permanent error", {{0, "", platform::Error::New("refused")}}, kRetryCodes, false, 1, 0},
      {"no-retry mark", {{0, "", temp}}, kRetryCodes, true, 1, 0},
      {"no-retry mark with a retryable status", {{503, ""}}, kRetryCodes, true, 1, 503},
      {"500 with a non-temporary code", {{500, diag500}}, kRetryCodes, false, 1, 500},
      {"status outside codes is not judged", {{503, ""}}, {}, false, 1, 503},
      {"502 then 200", {{502, ""}, {200, ""}}, kRetryCodes, false, 2, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<ScriptedTransport>(c.script);
    Sleeps s;
    auto t = NewRetry(inner, {.codes = c.codes, .env = s.env()});
    http::Request req = Get();
    // WithoutRetries marks the context so that RetriesAllowed is false and the first attempt is
    // final.
    if (c.never) req.ctx = transport::WithoutRetries(req.ctx);
    auto resp = t->RoundTrip(std::move(req));
    EXPECT_EQ(static_cast<int>(inner->bodies_sent.size()), c.want_attempts);
    if (c.want_status == 0) {
      EXPECT_FALSE(resp);
    } else {
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ((*resp)->status_code, c.want_status);
      (*resp)->body->Close().IgnoreError();
    }
  }
}

// With get_body, the 503 is retried and "payload" is sent again. Without it, the first attempt is
// final and the 503 is returned.
TEST(RetryTransportTest, RequestBodyIsOpenedAnewForEachAttempt) {
  using O = ScriptedTransport::Outcome;
  auto make_req = [](bool reopenable) {
    http::Request req = Get();
    req.method = "PUT";
    req.body = std::make_unique<io::BytesReader>("payload");
    req.content_length = 7;
    if (reopenable) {
      req.get_body = []() -> platform::Result<std::unique_ptr<io::ReadCloser>> {
        return std::make_unique<io::BytesReader>("payload");
      };
    }
    return req;
  };
  {
    auto inner = std::make_shared<ScriptedTransport>(std::vector<O>{{503, ""}, {201, ""}});
    Sleeps s;
    auto resp = NewRetry(inner, {.codes = kRetryCodes, .env = s.env()})->RoundTrip(make_req(true));
    ASSERT_TRUE(resp);
    EXPECT_EQ((*resp)->status_code, 201);
    EXPECT_EQ(inner->bodies_sent, (std::vector<std::string>{"payload", "payload"}));
  }
  {
    // A body that cannot be opened again is sent once only.
    auto inner = std::make_shared<ScriptedTransport>(std::vector<O>{{503, ""}, {201, ""}});
    Sleeps s;
    auto resp = NewRetry(inner, {.codes = kRetryCodes, .env = s.env()})->RoundTrip(make_req(false));
    ASSERT_TRUE(resp);
    EXPECT_EQ((*resp)->status_code, 503);
    EXPECT_EQ(inner->bodies_sent, (std::vector<std::string>{"payload"}));
  }
}

TEST(RetryTransportTest, CustomPredicateAndBackoff) {
  using O = ScriptedTransport::Outcome;
  auto inner = std::make_shared<ScriptedTransport>(std::vector<O>{{0, "", platform::Error::New("eof")}});
  Sleeps s;
  // Four steps of 5 ns doubling give four attempts and three waits: 5, 10 and 20 ns.
  auto t = NewRetry(inner, {.backoff = {.duration = nanoseconds(5), .factor = 2, .steps = 4},
                            .predicate = [](const platform::Error& e) { return e.Message() == "eof"; },
                            .env = s.env()});
  EXPECT_FALSE(t->RoundTrip(Get()));
  // The custom predicate accepts "eof", so every step is used before the error is returned.
  EXPECT_EQ(inner->bodies_sent.size(), 4u);
  EXPECT_EQ(s.waits, (std::vector<int64_t>{5, 10, 20}));
}

}  // namespace
}  // namespace quarrystack::remote::transport
