/*
 * Adds a retrying RoundTripper that hands each attempt to Retry with the configured back-off and
 * predicate. Each attempt after the first is rebuilt from a clone of the original request, with
 * its body reopened through get_body. The shared `out` always holds the latest attempt's outcome,
 * and that is what RoundTrip returns, whatever Retry reports. NewRetry supplies IsTemporary when
 * no predicate is given.
 */
#include "quarrystack/remote/transport/retry.h"

#include <algorithm>

#include "quarrystack/remote/transport/error.h"

namespace quarrystack::remote::transport {

namespace http = platform::http;
using platform::Result;

namespace {

class RetryTransport final : public http::RoundTripper {
 public:
  RetryTransport(http::TransportPtr inner, RetryOptions opts) : inner_(std::move(inner)), opts_(std::move(opts)) {}

  Result<std::unique_ptr<http::Response>> RoundTrip(http::Request req) override {
    // The clone is taken before req is moved, so later attempts still have the URL, headers,
    // context and get_body.
    const http::Request tmpl = req.Clone();
    const bool has_body = req.body != nullptr;
    // The first attempt sends the caller's request with its original body; later ones use clones.
    std::optional<http::Request> next(std::move(req));
    // This placeholder is returned only if Retry never calls the attempt.
    Result<std::unique_ptr<http::Response>> out = platform::Unexpected(platform::Error::New("no attempt made"));

    // A stop signal for Retry: the predicate says no once an attempt is final.
    bool final_attempt = false;
    auto attempt = [&]() -> platform::Status {
      if (out) out->reset();  // superseded: closed before the next attempt
      http::Request r = next ? std::move(*next) : tmpl.Clone();
      next.reset();
      // A clone has no body, so a request that had one gets a fresh body from get_body. If opening
      // it fails, that failure ends the request.
      if (has_body && r.body == nullptr) {
        auto body = tmpl.get_body();
        if (!body) {
          out = platform::Unexpected(body.error());
          final_attempt = true;
          return platform::Unexpected(out.error());
        }
        r.body = std::move(*body);
      }
      out = inner_->RoundTrip(std::move(r));
      // A final attempt returns Ok so that Retry stops, and its response or error in out goes back
      // to the caller unjudged.
      if (!RetriesAllowed(tmpl.ctx) || tmpl.ctx->Done() || (has_body && !tmpl.get_body)) {
        final_attempt = true;
        return platform::Ok();
      }
      if (!out) return platform::Unexpected(out.error());
      // A status listed in codes becomes an error through CheckError, which reads the body. For
      // example, a 503 is judged by the predicate, while the test's 500 with MANIFEST_INVALID is
      // not retried.
      if (*out && std::ranges::find(opts_.codes, (*out)->status_code) != opts_.codes.end()) {
        return CheckError(**out);
      }
      return platform::Ok();
    };
    // final_attempt forces a no, so an error from a final attempt never triggers another.
    auto predicate = [&](const platform::Error& err) { return !final_attempt && opts_.predicate(err); };
    // The outcome that counts is the last attempt's response or error, not
    // the judged one.
    Retry(attempt, predicate, opts_.backoff, tmpl.ctx, opts_.env).IgnoreError();
    return out;
  }

 private:
  // Constant after construction.
  const http::TransportPtr inner_;
  const RetryOptions opts_;
};

}  // namespace

http::TransportPtr NewRetry(http::TransportPtr inner, RetryOptions opts) {
  // An empty predicate would leave Retry with nothing to call, so it falls back to IsTemporary.
  if (!opts.predicate) opts.predicate = IsTemporary;
  return std::make_shared<RetryTransport>(std::move(inner), std::move(opts));
}

}  // namespace quarrystack::remote::transport
