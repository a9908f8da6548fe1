/*
 * Wraps a transport so that failed requests are sent again with backoff. Options are functions
 * applied in order to a RetryOptions record, and NewRetry fills in a default predicate. RoundTrip
 * hands one attempt closure to retry::Retry. The closure rebuilds the request from a saved clone,
 * keeps only the latest result and closes any response it replaces.
 */
#include "quarrystack/pkg/v1/remote/transport/retry.h"

#include <algorithm>

#include "quarrystack/pkg/v1/remote/transport/error.h"

namespace quarrystack::v1::remote::transport {

namespace http = platform::http;
using platform::Result;
namespace retry = internal::retry;

RetryOption WithRetryBackoff(Backoff backoff) {
  return [backoff](RetryOptions& o) { o.backoff = backoff; };
}
RetryOption WithRetryPredicate(Predicate predicate) {
  return [predicate = std::move(predicate)](RetryOptions& o) { o.predicate = predicate; };
}
RetryOption WithRetryStatusCodes(std::vector<int> codes) {
  return [codes = std::move(codes)](RetryOptions& o) { o.codes = codes; };
}
RetryOption WithRetryEnv(retry::Env env) {
  return [env = std::move(env)](RetryOptions& o) { o.env = env; };
}

namespace {

class RetryTransport final : public http::RoundTripper {
 public:
  RetryTransport(http::TransportPtr inner, RetryOptions opts) : inner_(std::move(inner)), opts_(std::move(opts)) {}

  Result<std::unique_ptr<http::Response>> RoundTrip(http::Request req) override {
    // The first attempt sends the original request. Later attempts start from this clone and need
    // get_body to supply a fresh body.
    const http::Request tmpl = req.Clone();
    const bool has_body = req.body != nullptr;
    std::optional<http::Request> next(std::move(req));
    Result<std::unique_ptr<http::Response>> out = platform::Unexpected(platform::Error::New("no attempt made"));

    // A stop signal for Retry: the predicate says no once an attempt is final.
    bool final_attempt = false;
    auto attempt = [&]() -> platform::Error {
      // A response from an earlier attempt is about to be replaced, so its body is closed first.
      if (out && *out) (void)(*out)->body->Close();  // superseded
      http::Request r = next ? std::move(*next) : tmpl.Clone();
      next.reset();
      // A cloned request carries no body. If get_body cannot make one, the error is stored and
      // retrying stops.
      if (has_body && r.body == nullptr) {
        auto body = tmpl.get_body();
        if (!body) {
          out = platform::Unexpected(body.error());
          final_attempt = true;
          return out.error();
        }
        r.body = std::move(*body);
      }
      out = inner_->RoundTrip(std::move(r));
      // No more attempts when the context can never retry, is already done, or the body cannot be
      // recreated. The current result is returned unchanged.
      if (!retry::Ever(tmpl.ctx) || tmpl.ctx->Done() || (has_body && !tmpl.get_body)) {
        final_attempt = true;
        return platform::Error();
      }
      if (out) {
        // A response whose status is in opts_.codes becomes an error through CheckError, so the
        // predicate may retry it. out still holds that response in case it ends up being returned.
        if (*out && std::ranges::find(opts_.codes, (*out)->status_code) != opts_.codes.end()) {
          return CheckError(**out);
        }
        return platform::Error();
      }
      return out.error();
    };
    auto predicate = [&](const platform::Error& err) { return !final_attempt && opts_.predicate(err); };
    (void)retry::Retry(attempt, predicate, opts_.backoff, tmpl.ctx, opts_.env);
    return out;
  }

 private:
  // Constant after construction.
  const http::TransportPtr inner_;
  const RetryOptions opts_;
};

}  // namespace

http::TransportPtr NewRetry(http::TransportPtr inner, const std::vector<RetryOption>& opts) {
  RetryOptions o;
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  // With no predicate option given, retry::IsTemporary decides which errors to retry.
  if (!o.predicate) o.predicate = retry::IsTemporary;
  return std::make_shared<RetryTransport>(std::move(inner), std::move(o));
}

}  // namespace quarrystack::v1::remote::transport
