// URLs and Location resolution: the input is a base URL, a line break and a
// reference (a Location header, say). Properties: a URL with a host prints
// and parses back to the same parts, before and after resolution; query
// strings decode, encode and decode to the same values; escaping and
// unescaping are inverse.
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "platform/http/url.h"

namespace http = platform::http;

namespace {

std::string Describe(const http::Url& u) {
  return fmt::format("scheme {:?} userinfo {:?} host {:?} path {:?} query {:?} fragment {:?}", u.scheme, u.userinfo,
                     u.host, u.path, u.raw_query, u.fragment);
}

bool Same(const http::Url& a, const http::Url& b) {
  return a.scheme == b.scheme && a.userinfo == b.userinfo && a.host == b.host && a.path == b.path &&
         a.raw_query == b.raw_query && a.fragment == b.fragment;
}

void CheckPrints(const http::Url& u) {
  (void)u.Hostname();
  (void)u.Port();
  (void)u.RequestUri();
  // Only URLs with a host: the record keeps no "opaque" form, so
  // "scheme:path" has no exact printed form.
  if (u.host.empty()) return;
  std::string text = u.String();
  auto again = http::ParseUrl(text);
  PW_FUZZ_CHECK(again.has_value(), Describe(u) + "\n" + text + "\n" + fuzz::Message(again));
  PW_FUZZ_CHECK(Same(*again, u), Describe(u) + "\n" + text + "\n" + Describe(*again));
}

void CheckQuery(std::string_view raw) {
  if (auto values = http::ParseQuery(raw); values) {
    std::string encoded = http::EncodeQuery(*values);
    auto again = http::ParseQuery(encoded);
    PW_FUZZ_CHECK(again.has_value() && *again == *values, encoded);
  }
  (void)http::ParseQueryLenient(raw);
  auto unescaped = http::QueryUnescape(http::QueryEscape(raw));
  PW_FUZZ_CHECK(unescaped.has_value() && *unescaped == raw, fuzz::Message(unescaped));
  (void)http::PathEscape(raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::View(data, size);
  size_t nl = text.find('\n');
  std::string_view base_text = text.substr(0, nl);
  std::string_view ref_text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  auto base = http::ParseUrl(base_text);
  if (base) {
    CheckPrints(*base);
    CheckQuery(base->raw_query);
    if (auto resolved = http::ResolveReference(*base, ref_text); resolved) CheckPrints(*resolved);
  }
  if (auto ref = http::ParseUrl(ref_text); ref) CheckPrints(*ref);
  CheckQuery(ref_text);
  return 0;
}
