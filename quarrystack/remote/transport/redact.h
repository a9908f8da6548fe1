// Hiding sensitive query parameters of URLs shown in error messages.
//
// Only the values of "scope", "service", "mount", "from", "digest", "n" and
// "last" are shown; every other value reads "REDACTED".
#pragma once

#include "platform/error.h"
#include "platform/http/http.h"

namespace quarrystack::remote::transport {

// A copy of url whose query is re-encoded (names in ascending order, values
// escaped) with every value of a parameter outside the list above replaced
// by "REDACTED". Pairs that do not decode are dropped.
platform::http::Url RedactUrl(const platform::http::Url& url);

// If err is, or wraps, the HTTP client's URL error whose URL parses, gives
// that URL error with its URL redacted (any wrapping around it is dropped);
// otherwise err unchanged.
platform::Error RedactError(const platform::Error& err);

}  // namespace quarrystack::remote::transport
