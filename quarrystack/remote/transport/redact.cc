/*
 * Replaces query values of a URL with "REDACTED" unless the parameter name is in a fixed list.
 * RedactError finds a wrapped URL error and rebuilds it around the redacted URL.
 */
#include "quarrystack/remote/transport/redact.h"

#include <array>
#include <string_view>

namespace quarrystack::remote::transport {

namespace http = platform::http;

namespace {
// Names match exactly and case-sensitively.
constexpr std::array<std::string_view, 7> kShown = {"scope", "service", "mount", "from", "digest", "n", "last"};

bool Shown(std::string_view param) {
  for (auto s : kShown) {
    if (s == param) return true;
  }
  return false;
}
}  // namespace

http::Url RedactUrl(const http::Url& url) {
  http::QueryValues values = http::ParseQueryLenient(url.raw_query);
  for (auto& [key, vals] : values) {
    if (Shown(key)) continue;
    // Every value of a repeated parameter is replaced, so two X-Amz-Signature values become two
    // REDACTED.
    for (auto& v : vals) v = "REDACTED";
  }
  http::Url out = url;
  out.raw_query = http::EncodeQuery(values);
  return out;
}

platform::Error RedactError(const platform::Error& err) {
  const auto* ue = platform::As<http::UrlError>(err);
  if (ue == nullptr) return err;
  auto parsed = http::ParseUrl(ue->url());
  // A URL string that fails to parse leaves the error as it was.
  if (!parsed) return err;
  return platform::Error::Make<http::UrlError>(ue->op(), RedactUrl(*parsed).String(), ue->err());
}

}  // namespace quarrystack::remote::transport
