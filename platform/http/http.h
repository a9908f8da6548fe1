// The HTTP client interfaces: requests and responses with streaming bodies, a
// transport with one RoundTrip, and a client that follows redirects itself so
// that every hop passes through the transport chain again.
//
// Ownership: a Request is moved into RoundTrip; its body is consumed by the
// transport. A Response owns its body, which the caller must close on every
// way out (closing early frees or drops the connection).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/io.h"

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

// An ordered list of header fields; names compare case-insensitively.
class Header {
 public:
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method = "GET";
  Url url;
  Header header;
  // The body, or null for none. When set, content_length is its length, or
  // -1 when unknown (sent chunked).
  std::unique_ptr<io::ReadCloser> body;
  int64_t content_length = 0;
  // Opens the body anew (for redirects and retries); null when it cannot be.
  io::Opener get_body;
  ContextPtr ctx = Context::Background();

  // A copy of everything but the body (the copy's body is null).
  Request Clone() const;
};

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK": code and reason phrase
  std::string proto;   // "HTTP/1.1", "HTTP/2"
  Header header;
  // Never null. Reads stream as the data arrives.
  std::unique_ptr<io::ReadCloser> body;
  int64_t content_length = -1;  // -1 when unknown
  // The request that produced this response (without its body).
  std::shared_ptr<const Request> request;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends one request and returns the response headers with a streaming body.
  // A non-2xx status is not an error here. Safe for concurrent use.
  virtual Result<std::unique_ptr<Response>> RoundTrip(Request req) = 0;
};
using TransportPtr = std::shared_ptr<RoundTripper>;

// Sends requests through a transport, following redirects: 301, 302 and 303
// become GET without a body; 307 and 308 resend the body (through get_body);
// at most 10 hops.
class Client {
 public:
  explicit Client(TransportPtr transport) : transport_(std::move(transport)) {}
  Result<std::unique_ptr<Response>> Do(Request req) const;
  const TransportPtr& transport() const { return transport_; }

 private:
  TransportPtr transport_;
};

}  // namespace platform::http
