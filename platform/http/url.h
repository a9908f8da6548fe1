// URLs and query strings: parsing, printing, resolution and escaping, kept
// byte-exact (paths and queries stay in their escaped wire form).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::http {

// A parsed absolute or relative URL, in the usual parts. Query and path are
// kept in their escaped (wire) form.
struct Url {
  std::string scheme;    // "https", lower case; empty for a relative reference
  std::string userinfo;  // "user:pass" as written, without "@"
  std::string host;      // host, or host:port; IPv6 literals keep their brackets
  std::string path;      // escaped path, "" or beginning with "/"
  std::string raw_query; // without "?"
  std::string fragment;  // without "#"

  std::string String() const;
  // The host without port or brackets.
  std::string Hostname() const;
  // The port as written, or "".
  std::string Port() const;
  // path?query, as sent in the request line ("/" when the path is empty).
  std::string RequestUri() const;
};

Result<Url> ParseUrl(std::string_view text);
// Resolves ref (a Location header, say) against base as a browser would.
Result<Url> ResolveReference(const Url& base, std::string_view ref);

// Query parameters: names in ascending order, each with its values in order.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Escapes s for use as a query name or value: unreserved bytes stay, a space
// becomes "+", everything else "%XX".
std::string QueryEscape(std::string_view s);
// The inverse of QueryEscape ("+" is a space); a bad "%" escape is an error.
Result<std::string> QueryUnescape(std::string_view s);
// Escapes s for use as one path segment ("/" is escaped too).
std::string PathEscape(std::string_view s);
// Decodes a raw query ("a=1&b=x+y"); the first pair that does not decode
// fails it.
Result<QueryValues> ParseQuery(std::string_view raw_query);
// Decodes a raw query keeping every pair that decodes and dropping the rest
// (for showing what can be shown of a URL).
QueryValues ParseQueryLenient(std::string_view raw_query);
// Encodes in the standard form: "name=value" pairs joined by "&", names in
// ascending order, values of one name in their order, both QueryEscape'd.
std::string EncodeQuery(const QueryValues& values);
std::string EncodeQuery(const std::multimap<std::string, std::string>& values);

}  // namespace platform::http
