// A fault-injecting HTTP/1.1 reverse proxy for tests: plain http on
// 127.0.0.1 and a free port, in front of one upstream server (a
// docker-registry fixture, a token service). Clients talk to it as they
// would to the upstream; it forwards each request (with the client's Host
// header, so that the registry's Location headers point back at the proxy)
// unless a rule picks the request for a fault.
//
//   auto reg = registry::Registry::Start();
//   auto proxy = FaultProxy::Start((*reg)->host());
//   (*proxy)->Add({.method = "PATCH", .path = "/blobs/uploads/", .count = 2,
//                  .fault = Fault::kStatus, .status = 503});
//   // push to (*proxy)->host(): the first two PATCH requests get 503
//
// A rule picks requests by method (empty: any), by an ECMAScript regular
// expression searched in the request target (path and query, as sent), and
// by count: the first `count` requests that match it (0: every one). Rules
// are tried in the order added; the first that still has requests to take
// decides. Faults:
// - kStatus: answer `status` itself (with `www_authenticate` as the
//   WWW-Authenticate header when set, the fields of `headers`, and `body`),
//   without forwarding;
// - kEndless: answer `status` itself (and `headers`) with a chunked body
//   that never ends, until the client goes away or the proxy stops;
// - kTrickle: answer `status` itself (and `headers`) with `body`, sending
//   one byte of it every `delay`;
// - kResetRequest: read `bytes` bytes of the request body, then reset the
//   connection (TCP RST);
// - kResetResponse: forward, send the response headers and `bytes` bytes of
//   the body, then reset (with `bytes` < 0, reset before the headers: the
//   request was applied, its answer is lost);
// - kCutShort: forward, send the headers (with the full Content-Length) and
//   `bytes` bytes of the body, then close the connection normally;
// - kCorrupt: forward, with the byte at offset `bytes` of the body inverted
//   (the last byte when the body is shorter);
// - kNoAnswer: read the request and never answer (until the client goes
//   away or the proxy stops);
// - kStall: forward, send the headers and `bytes` bytes of the body, then
//   send nothing more (as kNoAnswer);
// - kDelay: wait `delay`, then forward (the request is recorded twice: as
//   delayed when the wait begins, and as forwarded with its status);
// - kTooLarge: answer 413 to a request whose body is longer than `bytes`
//   (the body is read first); shorter ones are forwarded;
// - kSlow: read the request body, wait as long as a link of `bytes` bytes
//   per second would take to carry it, then forward;
// - kBreakUpload: a break of the connection after `bytes` request body
//   bytes, counted over every matching request since the rule was added
//   (`count` breaks; each later one `bytes` after the one before). The
//   request that crosses the mark goes upstream cut there (Content-Length,
//   and a Content-Range, shortened to match, so the registry keeps what
//   came before the break), its answer is dropped and the client's
//   connection reset. Unlike the others, a kBreakUpload rule does not stop
//   the search: every matching one counts the bytes, and the request is
//   then handled as the other rules say. With `forward_cut` false nothing
//   of the broken request goes upstream (a front that buffers request
//   bodies).
//
// Bodies pass through the proxy whole (requests and responses are read
// completely before they are passed on): it is meant for the small images
// of tests. Responses are sent with a Content-Length; requests go upstream
// with a Content-Length and "Connection: close", one connection each.
//
// Every request is recorded with what was done to it (Events). Safe for
// concurrent use. The destructor stops accepting, wakes every held
// connection and joins every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace testsupport::faultproxy {

enum class Fault {
  kNone,  // forwarded unchanged (only in Events)
  kStatus,
  kResetRequest,
  kResetResponse,
  kCutShort,
  kCorrupt,
  kNoAnswer,
  kStall,
  kDelay,
  kTooLarge,
  kSlow,
  kBreakUpload,
  kEndless,
  kTrickle,
};

// The name of a fault, for messages: "status", "reset-request", ...
std::string_view FaultName(Fault f);

struct Rule {
  std::string method;  // empty: any
  std::string path;    // regex searched in the target; empty: any
  int count = 1;       // the first `count` matching requests; 0: all
  Fault fault = Fault::kStatus;
  int status = 503;
  std::string www_authenticate;
  // More header fields of the answers the proxy makes itself.
  std::vector<std::pair<std::string, std::string>> headers;
  // kStatus: the body; empty gives a registry error body for 503 ("UNAVAILABLE")
  // and the reason phrase for other statuses.
  std::string body;
  int64_t bytes = 0;
  std::chrono::milliseconds delay{0};
  bool forward_cut = true;
};

// One request as the proxy saw it.
struct Event {
  std::string method;
  std::string target;  // path and query
  Fault fault = Fault::kNone;
  int status = 0;  // what the client was answered (0: no status line)
  int64_t body_bytes = 0;  // of the request body, as read from the client
};

class FaultProxy {
 public:
  // upstream: "host:port" of the server behind the proxy.
  static platform::Result<std::unique_ptr<FaultProxy>> Start(std::string upstream);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // "127.0.0.1:PORT".
  std::string host() const;
  // "http://127.0.0.1:PORT".
  std::string url() const { return "http://" + host(); }
  int port() const { return port_; }

  void Add(Rule rule);
  // Forgets every rule and every event.
  void Reset();
  std::vector<Event> Events() const;
  // The events that carry a fault.
  std::vector<Event> Faults() const;

 private:
  struct Armed {
    Rule rule;
    int taken = 0;
    // kBreakUpload: body bytes counted since the last break (or the start).
    int64_t seen = 0;
  };
  struct Request;

  FaultProxy() = default;
  void AcceptLoop();
  void Serve(int fd);
  // Rule for a request (a copy), or kNone. kBreakUpload rules are not
  // picked here: see BreakBudget.
  Rule Pick(const std::string& method, const std::string& target);
  // The body bytes a request may carry before a kBreakUpload rule breaks it
  // (-1: no such rule).
  int64_t BreakBudget(const std::string& method, const std::string& target);
  // Counts n body bytes of a request into the kBreakUpload rules that match
  // it; `broke`: it was broken after them.
  void CountBreak(const std::string& method, const std::string& target, int64_t n, bool broke);
  // Whether a broken request's part goes upstream (no matching rule says no).
  bool BreakForwardsCut(const std::string& method, const std::string& target);
  void Record(Event e);
  // Waits until the client closes fd or the proxy stops.
  void Hold(int fd);

  // Constant after Start.
  std::string upstream_;
  int listen_fd_ = -1;
  int port_ = 0;

  std::atomic<bool> stop_{false};
  std::thread accept_thread_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::vector<Armed> rules_;
  std::vector<Event> events_;
  std::set<int> open_fds_;
  std::vector<std::thread> handlers_;
};

}  // namespace testsupport::faultproxy
