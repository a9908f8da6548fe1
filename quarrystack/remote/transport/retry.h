// The retrying transport: repeats a request under an exponential back-off
// while its outcome is judged worth another attempt.
#pragma once

#include <vector>

#include "platform/http/http.h"
#include "quarrystack/remote/transport/backoff.h"

namespace quarrystack::remote::transport {

// The settings of a retrying transport. A plain record: each member is set
// independently of the others, so the order in which a caller fills them in
// does not matter.
struct RetryOptions {
  Backoff backoff{.duration = std::chrono::milliseconds(100), .factor = 3.0, .jitter = 0.1, .steps = 3};
  // Judges an attempt's error; empty means IsTemporary.
  Predicate predicate = IsTemporary;
  // Statuses that count as failures worth another attempt although a
  // response came back.
  std::vector<int> codes;
  // Clock and random source of the back-off (tests only).
  BackoffEnv env;
};

// Wraps inner so that each request is attempted up to the back-off's Steps
// times (by default 3, about 100 ms and 300 ms apart) while the predicate
// (by default IsTemporary) accepts the attempt's error. A response whose
// status is in `codes` is judged by CheckError of it, which reads its body;
// the request still ends with the last attempt's response (body consumed)
// and no error of this transport's own.
//
// An attempt is final when the request's context carries the no-retry mark
// (transport::Never), when the context is done, or when the request has
// a body that cannot be opened anew (no get_body). Responses of superseded
// attempts are closed.
//
// Stateless: safe for concurrent use; each request has its own schedule.
platform::http::TransportPtr NewRetry(platform::http::TransportPtr inner, RetryOptions opts = {});

}  // namespace quarrystack::remote::transport
