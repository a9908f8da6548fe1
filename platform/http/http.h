// The HTTP client interfaces: requests and responses with streaming bodies, a
// transport with one RoundTrip, and a client that follows redirects itself so
// that every hop passes through the transport chain again.
//
// Ownership: a Request is moved into RoundTrip; its body is consumed by the
// transport. A Response owns its body. Both close their body when they are
// destroyed: nobody closes one by hand. Closing a response's body (or
// destroying the response) before the whole answer has arrived drops its
// connection; once the whole answer has arrived, the connection is kept for
// the next request. Nothing is read on the way out, so a body that never
// ends cannot hold its owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/io.h"
#include "platform/http/url.h"
#include "platform/temporary.h"

namespace platform::http {

// The standard reason phrase of an HTTP status ("Not Found"), or "".
std::string_view StatusText(int code);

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
  Request() = default;
  Request(Request&&) = default;
  Request& operator=(Request&&) = default;
  // Closes the body when it was not sent.
  ~Request();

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
  Response() = default;
  Response(Response&&) = default;
  Response& operator=(Response&&) = default;
  // Closes the body (see the ownership note above).
  ~Response();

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

// Distinguished causes of network failures, found with Is().
inline constexpr SentinelError ErrConnectionReset{"connection reset by peer"};
inline constexpr SentinelError ErrBrokenPipe{"broken pipe"};
inline constexpr SentinelError ErrConnectionRefused{"connection refused"};
// A transfer during which nothing was sent or received for the stall limit.
inline constexpr SentinelError ErrStalled{"transfer stalled"};
// A transfer that moved fewer bytes than the lowest rate over its window.
inline constexpr SentinelError ErrTooSlow{"transfer too slow"};

// The environment variable that sets the stall limit of a transport's
// requests: a count and a unit ("90s", "5m", "500ms"; "0s" turns the limit
// off). Read through TransportOptions::getenv for every request.
inline constexpr std::string_view kStallTimeoutVariable = "PODWRIGHT_STALL_TIMEOUT";
// The environment variables that set the lowest transfer rate: bytes per
// second as a decimal count ("0" turns the limit off), and the window over
// which it is measured (a duration as for the stall limit). Read like
// kStallTimeoutVariable.
inline constexpr std::string_view kLowSpeedLimitVariable = "PODWRIGHT_LOW_SPEED_LIMIT";
inline constexpr std::string_view kLowSpeedTimeVariable = "PODWRIGHT_LOW_SPEED_TIME";

// A failure below HTTP: resolving, connecting, TLS, sending or receiving.
// Its cause, when set, is one of the sentinels above or io::ErrEOF /
// io::ErrUnexpectedEOF, so that callers can test for the kind.
class NetError final : public ErrorImpl, public TemporaryError {
 public:
  NetError(std::string message, bool timeout, bool temporary, Error cause = Error())
      : message_(std::move(message)), cause_(std::move(cause)), timeout_(timeout), temporary_(temporary) {}
  std::string Message() const override { return message_; }
  Error Unwrap() const override { return cause_; }
  bool Temporary() const override { return temporary_; }
  bool Timeout() const { return timeout_; }

 private:
  std::string message_;
  Error cause_;
  bool timeout_;
  bool temporary_;
};

// The error of a request that did not produce a response: the operation (the
// method as "Get", "Put", ...), the URL (password hidden) and the cause.
// Message: Op "URL": cause. Temporary when its cause declares itself so.
class UrlError final : public ErrorImpl, public TemporaryError {
 public:
  UrlError(std::string op, std::string url, Error err)
      : op_(std::move(op)), url_(std::move(url)), err_(std::move(err)) {}
  std::string Message() const override;
  Error Unwrap() const override { return err_; }
  bool Temporary() const override;
  bool Timeout() const;

  const std::string& op() const { return op_; }
  const std::string& url() const { return url_; }
  const Error& err() const { return err_; }

  // "GET" -> "Get".
  static std::string OpFor(std::string_view method);
  // The URL as shown in errors: its password, when it has one, is "***".
  static std::string Shown(const Url& url);
  static Error New(std::string_view method, const Url& url, Error err);

 private:
  std::string op_;
  std::string url_;
  Error err_;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends one request and returns the response headers with a streaming body.
  // A non-2xx status is not an error here. Safe for concurrent use.
  // The transport closes req.body on every path. A done req.ctx ends the
  // request promptly, also while its response body is being read.
  virtual Result<std::unique_ptr<Response>> RoundTrip(Request req) = 0;
};
using TransportPtr = std::shared_ptr<RoundTripper>;

// Sends requests through a transport, following redirects: 301, 302 and 303
// of a GET or HEAD are followed as they are; 301, 302 and 303 of any other
// method (a write) fail with "refusing to follow a 302 Found redirect of a
// PUT request: ..." rather than turn it into a GET; 307 and 308 resend the
// method and body (through get_body; without it a request that had a body
// fails); at most 10 hops, then the error "stopped after 10 redirects". Each
// hop passes through the transport again. A redirect's own body is closed
// unread. A redirect without Location is the response. Authorization and
// cookies the caller set are dropped when a redirect leaves the host (or its
// subdomains). Errors are UrlErrors (a transport's other errors are wrapped).
class Client {
 public:
  explicit Client(TransportPtr transport) : transport_(std::move(transport)) {}
  Result<std::unique_ptr<Response>> Do(Request req) const;
  const TransportPtr& transport() const { return transport_; }

 private:
  TransportPtr transport_;
};

// The settings of a transport made by NewTransport.
struct TransportOptions {
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds tls_handshake_timeout{10000};
  std::chrono::seconds tcp_keepalive{30};
  // Idle connections kept, in all, and how long one may stay idle.
  size_t max_idle_conns = 100;
  std::chrono::seconds idle_conn_timeout{90};
  // How long to wait for "100 Continue" after headers that ask for it.
  std::chrono::milliseconds expect_continue_timeout{1000};
  // A request (its response body included) during which no byte is sent
  // or received for this long fails with a temporary, timed-out NetError
  // whose cause is ErrStalled ("transfer stalled: no data sent
  // or received for 5m"), so that retries apply. Long enough that a
  // registry verifying and committing a blob of several GiB, which answers
  // only when done, never reaches it; zero turns it off.
  // kStallTimeoutVariable, when set, replaces it.
  std::chrono::milliseconds stall_timeout{std::chrono::minutes(5)};
  // The lowest rate, in bytes per second, at which a transfer that is under
  // way must move its bytes, averaged over each low_speed_time spent waiting
  // on the network; a slower one (a body that trickles a byte now and then,
  // which never trips the stall limit) fails with a temporary, timed-out
  // NetError whose cause is ErrTooSlow ("transfer too slow: fewer than 1024
  // bytes per second for 30s"). It applies while the request body is sent
  // and from the first byte of the answer on, not while the server works
  // on a request it has received whole (the stall limit covers that).
  // Zero turns it off; kLowSpeedLimitVariable and kLowSpeedTimeVariable,
  // when set, replace them. The default is far below any working network.
  int64_t low_speed_limit = 1024;
  std::chrono::milliseconds low_speed_time{std::chrono::seconds(30)};
  // Accept any server certificate (for registries the user marked insecure).
  bool insecure_skip_verify = false;
  // Reads the environment (proxy variables, SSL_CERT_FILE, SSL_CERT_DIR,
  // kStallTimeoutVariable, kLowSpeedLimitVariable, kLowSpeedTimeVariable);
  // consulted for every request. Null means the
  // process environment.
  GetenvFunc getenv;
};

// A transport on libcurl with its own pool of connections. HTTP/2 is
// attempted on TLS; the proxy comes from HTTPS_PROXY/https_proxy (https) or
// HTTP_PROXY/http_proxy (http) unless NO_PROXY/no_proxy excludes the host;
// requests to localhost and loopback addresses never use a proxy. Trust
// anchors: SSL_CERT_FILE and SSL_CERT_DIR, when set, take the place of
// libcurl's default CA file and folder; on Windows the system's certificate
// store is trusted too. Redirects are not followed. Failures are UrlErrors;
// reading a response body fails with a NetError or the request context's
// error, and a failed body stays failed. A request that stalls (see
// TransportOptions::stall_timeout) fails, whether it waits for headers or is
// being read, and so does one slower than the lowest rate (low_speed_limit);
// an invalid kStallTimeoutVariable (or low-speed variable) fails every
// request with "PODWRIGHT_STALL_TIMEOUT: ...". A response header beyond
// libcurl's limit for one field (100 KiB) or kMaxResponseHeaderBytes in all
// fails with "response header too large". Response reason phrases keep their
// control characters escaped. Safe for concurrent use.
inline constexpr size_t kMaxResponseHeaderBytes = 256 << 10;
TransportPtr NewTransport(TransportOptions options = {});
// The process-wide transport whose connection pool every client shares.
const TransportPtr& DefaultTransport();
// A new copy of the default transport's settings that accepts any server
// certificate (its own pool).
TransportPtr InsecureTransport();

}  // namespace platform::http
