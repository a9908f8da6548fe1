/*
 * Sits between a client and an upstream HTTP server on loopback, forwarding HTTP/1.1 requests and
 * breaking chosen ones by rules a test adds. AcceptLoop gives each accepted connection its own
 * thread running Serve. Serve reads each request's head and body through a buffered Conn and asks
 * Pick for the first live rule that matches method and target. It then answers the request itself,
 * holds or resets the connection, or forwards it on a fresh upstream connection and alters the
 * answer. Break-upload rules are kept apart: BreakBudget and CountBreak count request body bytes
 * across requests and cut a body once the rule's byte count is reached. Rules, events, open
 * sockets and handler threads share one mutex, and every wait polls in short slices so stop_ ends
 * it.
 */
#include "testsupport/faultproxy/faultproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <utility>

#include <fmt/format.h>

#include "platform/http/http.h"
#include "platform/text/text.h"
#include "testsupport/httptest/sockets.h"

namespace testsupport::faultproxy {

namespace text = platform::text;

namespace {

// Timeout for every poll and sleep slice, which bounds how long a thread takes to notice stop_.
constexpr int kPollMillis = 20;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Header names are compared case-insensitively; the first match wins, and "" is returned when the
// header is absent.
std::string HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (text::EqualFold(k, name)) return v;
  }
  return "";
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may write less than asked, hence the loop. MSG_NOSIGNAL makes a send to a closed peer
    // fail with an error instead of raising SIGPIPE.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Closes fd with a TCP reset instead of the orderly end.
void ResetAndClose(int fd) {
  // A zero linger timeout makes close drop unsent data and send RST, which the client sees as a
  // reset rather than an end of stream.
  linger l{.l_onoff = 1, .l_linger = 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

int DialLoopback(const std::string& host_port) {
  const size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(host_port.substr(colon + 1))));
  if (inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &addr.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A socket read through a buffer, giving up when the proxy stops.
class Conn {
 public:
  Conn(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}

  // Reads more into the buffer; false at the end of the data, on an error
  // or when the proxy stops.
  bool Fill() {
    char chunk[16384];
    for (;;) {
      // stop_ is checked on every poll round, so a stopped proxy ends the read within one
      // kPollMillis.
      if (stop_) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, kPollMillis);
      if (r < 0) return false;
      if (r == 0) continue;
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      // A zero from recv means the peer closed its side.
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  // The head of a message (up to and without the blank line).
  bool ReadHead(std::string& head) { return ReadUntil("\r\n\r\n", head); }

  bool ReadLine(std::string& line) { return ReadUntil("\r\n", line); }

  // What comes before the next `end` (which is consumed too).
  bool ReadUntil(std::string_view end, std::string& out) {
    for (;;) {
      // Bytes after end stay in buf_ for the next read, so a body that arrived together with its
      // head is not lost.
      if (size_t at = buf_.find(end); at != std::string::npos) {
        out = buf_.substr(0, at);
        buf_.erase(0, at + end.size());
        return true;
      }
      if (!Fill()) return false;
    }
  }

  // Appends n bytes to out, or stops early (true, *limited) once out holds
  // `limit` bytes (limit < 0: no limit).
  bool ReadExact(size_t n, std::string& out, int64_t limit, bool& limited) {
    // For example, with limit 100 and n 250, out fills to 100 and the next round sets limited with
    // 150 bytes still unread. limited is set only while more bytes are wanted, so n 100 with limit
    // 100 ends normally.
    while (n > 0) {
      if (limit >= 0 && static_cast<int64_t>(out.size()) >= limit) {
        limited = true;
        return true;
      }
      if (buf_.empty() && !Fill()) return false;
      size_t take = std::min(n, buf_.size());
      if (limit >= 0) take = std::min<size_t>(take, static_cast<size_t>(limit - static_cast<int64_t>(out.size())));
      out.append(buf_, 0, take);
      buf_.erase(0, take);
      n -= take;
    }
    return true;
  }

  // Everything until the peer ends the connection.
  void ReadToEnd(std::string& out) {
    // Used for upstream answers that carry no framing. Bytes already read are kept even when Fill
    // stops because of stop_.
    while (Fill()) {
    }
    out += buf_;
    buf_.clear();
  }

  int fd() const { return fd_; }

 private:
  const int fd_;
  const std::atomic<bool>& stop_;
  std::string buf_;
};

struct Message {
  std::string start_line;
  Headers headers;
};

// Lines without a colon are dropped, names and values are trimmed, and repeated headers are kept
// in order.
bool ParseHead(const std::string& head, Message& m) {
  std::vector<std::string_view> lines = text::Split(head, "\r\n");
  if (lines.empty()) return false;
  m.start_line = std::string(lines[0]);
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    m.headers.emplace_back(std::string(text::TrimSpace(lines[i].substr(0, colon))),
                           std::string(text::TrimSpace(lines[i].substr(colon + 1))));
  }
  return true;
}

// Reads a body framed by the headers: chunked, by Content-Length, or (when
// to_end) until the connection ends. Stops early once `limit` bytes are in.
bool ReadBody(Conn& c, const Headers& h, bool to_end, int64_t limit, std::string& out, bool& limited) {
  // Chunked framing is checked first, so it wins over a Content-Length.
  if (text::ContainsFold(HeaderValue(h, "Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::string line;
      if (!c.ReadLine(line)) return false;
      // Chunk sizes are hexadecimal, and any extension after ';' is ignored: "1a;x=y" gives 26.
      const size_t size = std::stoul(line.substr(0, line.find(';')), nullptr, 16);
      if (size == 0) {
        std::string trailer;
        do {
          if (!c.ReadLine(trailer)) return false;
        } while (!trailer.empty());
        return true;
      }
      if (!c.ReadExact(size, out, limit, limited)) return false;
      // Once the limit is reached, the rest of the chunk and of the message stays unread, and
      // callers then end the connection.
      if (limited) return true;
      std::string crlf;
      if (!c.ReadLine(crlf)) return false;
    }
  }
  const std::string length = HeaderValue(h, "Content-Length");
  if (!length.empty()) return c.ReadExact(std::stoull(length), out, limit, limited);
  // Without framing, a request has no body (to_end is false), while an answer is read until the
  // upstream closes.
  if (to_end) c.ReadToEnd(out);
  return true;
}

std::string Head(const std::string& start_line, const Headers& headers) {
  std::string out = start_line + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  return out + "\r\n";
}

bool Skipped(const std::string& name) {
  // Framing and connection headers are dropped because the proxy re-frames every body with its own
  // Content-Length and asks the upstream for Connection: close.
  return text::EqualFold(name, "Content-Length") || text::EqualFold(name, "Transfer-Encoding") ||
         text::EqualFold(name, "Connection") || text::EqualFold(name, "Keep-Alive");
}

// Sends req upstream with the body cut to `body` (Content-Length, and a
// Content-Range "first-last", made to match) and drops the answer, so
// that the registry keeps the bytes that came before a break.
void ForwardCut(const std::string& upstream, const std::atomic<bool>& stop, const Message& req, const std::string& body) {
  // Nothing is sent when the break came before any body byte.
  if (body.empty()) return;
  const int up = DialLoopback(upstream);
  if (up < 0) return;
  Headers out;
  for (const auto& [k, v] : req.headers) {
    if (Skipped(k) || text::EqualFold(k, "Expect")) continue;
    // Content-Range is rewritten to the bytes kept: "100-999" with a 50-byte cut becomes
    // "100-149".
    if (text::EqualFold(k, "Content-Range")) {
      const std::string first = v.substr(0, v.find('-'));
      out.emplace_back(k, first + "-" + std::to_string(std::stoll(first) + static_cast<int64_t>(body.size()) - 1));
      continue;
    }
    out.emplace_back(k, v);
  }
  out.emplace_back("Content-Length", std::to_string(body.size()));
  out.emplace_back("Connection", "close");
  Conn upstream_conn(up, stop);
  std::string head;
  // Only the answer's head is awaited, so the upstream has handled the request before the socket
  // closes. Its status is not checked.
  if (SendAll(up, Head(req.start_line, out) + body)) upstream_conn.ReadHead(head);
  close(up);
}

}  // namespace

std::string_view FaultName(Fault f) {
  switch (f) {
    case Fault::kNone: return "none";
    case Fault::kStatus: return "status";
    case Fault::kResetRequest: return "reset-request";
    case Fault::kResetResponse: return "reset-response";
    case Fault::kCutShort: return "cut-short";
    case Fault::kCorrupt: return "corrupt";
    case Fault::kNoAnswer: return "no-answer";
    case Fault::kStall: return "stall";
    case Fault::kDelay: return "delay";
    case Fault::kTooLarge: return "too-large";
    case Fault::kSlow: return "slow";
    case Fault::kBreakUpload: return "break-upload";
    case Fault::kEndless: return "endless";
    case Fault::kTrickle: return "trickle";
  }
  // Reached only for values outside the listed enumerators.
  return "?";
}

platform::Result<std::unique_ptr<FaultProxy>> FaultProxy::Start(std::string upstream) {
  std::unique_ptr<FaultProxy> p(new FaultProxy());
  p->upstream_ = std::move(upstream);
  // The listening socket and port_ both come from httptest::ListenLoopback.
  p->listen_fd_ = httptest::ListenLoopback(64, p->port_);
  p->accept_thread_ = std::thread([raw = p.get()] { raw->AcceptLoop(); });
  return p;
}

FaultProxy::~FaultProxy() {
  // Setting stop_ first ends AcceptLoop. Joining that thread before touching handlers_ means no
  // thread can be added after the swap.
  stop_ = true;
  accept_thread_.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);  // wakes held connections
    // The threads are swapped out and joined without the lock, because Serve threads take mu_ to
    // record events and drop fds and would otherwise wait on it forever.
    handlers.swap(handlers_);
  }
  for (std::thread& t : handlers) t.join();
  close(listen_fd_);
}

std::string FaultProxy::host() const { return "127.0.0.1:" + std::to_string(port_); }

void FaultProxy::Add(Rule rule) {
  std::lock_guard lock(mu_);
  // Armed starts with taken and seen at zero, and rules are tried in the order they were added.
  rules_.push_back(Armed{.rule = std::move(rule)});
}

void FaultProxy::Reset() {
  std::lock_guard lock(mu_);
  // Clearing rules_ also drops their taken and seen counters, which live in Armed.
  rules_.clear();
  events_.clear();
}

std::vector<Event> FaultProxy::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<Event> FaultProxy::Faults() const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const Event& e : events_) {
    // A kDelay request that is forwarded yields two events, and only the first of them carries the
    // fault.
    if (e.fault != Fault::kNone) out.push_back(e);
  }
  return out;
}

void FaultProxy::Record(Event e) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(e));
}

namespace {

bool Matches(const Rule& rule, const std::string& method, const std::string& target) {
  // An empty method or path matches anything. path is a regex searched anywhere in the target,
  // query included, and it is compiled on every call.
  if (!rule.method.empty() && rule.method != method) return false;
  return rule.path.empty() || std::regex_search(target, std::regex(rule.path));
}

}  // namespace

// Returns the smallest number of bytes left before some live matching break rule fires, or -1 when
// none applies. For example, bytes 1000 with 600 already seen gives 400. A rule with count 0 never
// runs out; one with count 2 stops after two breaks.
int64_t FaultProxy::BreakBudget(const std::string& method, const std::string& target) {
  std::lock_guard lock(mu_);
  int64_t budget = -1;
  for (const Armed& a : rules_) {
    if (a.rule.fault != Fault::kBreakUpload || !Matches(a.rule, method, target)) continue;
    if (a.rule.count > 0 && a.taken >= a.rule.count) continue;
    const int64_t left = std::max<int64_t>(0, a.rule.bytes - a.seen);
    if (budget < 0 || left < budget) budget = left;
  }
  return budget;
}

bool FaultProxy::BreakForwardsCut(const std::string& method, const std::string& target) {
  // Returns true when every matching break rule has forward_cut set, and also when none matches.
  // Exhausted rules still take part in this check.
  std::lock_guard lock(mu_);
  for (const Armed& a : rules_) {
    if (a.rule.fault == Fault::kBreakUpload && Matches(a.rule, method, target) && !a.rule.forward_cut) return false;
  }
  return true;
}

// Adds n to every live matching break rule. With bytes 1000, a 600-byte body leaves seen at 600.
// The next request gets budget 400 and, if its body is longer, is cut at 400: seen reaches 1000,
// taken becomes 1 and seen starts over.
void FaultProxy::CountBreak(const std::string& method, const std::string& target, int64_t n, bool broke) {
  std::lock_guard lock(mu_);
  for (Armed& a : rules_) {
    if (a.rule.fault != Fault::kBreakUpload || !Matches(a.rule, method, target)) continue;
    if (a.rule.count > 0 && a.taken >= a.rule.count) continue;
    a.seen += n;
    if (broke && a.seen >= a.rule.bytes) {
      ++a.taken;
      a.seen = 0;
    }
  }
}

Rule FaultProxy::Pick(const std::string& method, const std::string& target) {
  // Returns the first live matching rule that is not a break-upload rule, in the order added, and
  // each pick uses up one of its count. A copy is returned, so later rule changes do not affect a
  // request already under way.
  std::lock_guard lock(mu_);
  for (Armed& a : rules_) {
    if (a.rule.fault == Fault::kBreakUpload || !Matches(a.rule, method, target)) continue;
    if (a.rule.count > 0 && a.taken >= a.rule.count) continue;
    ++a.taken;
    return a.rule;
  }
  return Rule{.fault = Fault::kNone};
}

void FaultProxy::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, kPollMillis) <= 0) continue;
    // Each connection's thread stays in handlers_ until the destructor joins it. The fd enters
    // open_fds_ under the same lock, so the destructor's shutdown reaches it.
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    open_fds_.insert(fd);
    handlers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FaultProxy::Hold(int fd) {
  // Reads and discards whatever the client sends. This keeps the connection open without an answer
  // until the client closes, an error occurs or stop_ is set.
  char sink[4096];
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, kPollMillis);
    if (r < 0) return;
    if (r > 0 && recv(fd, sink, sizeof sink, 0) <= 0) return;
  }
}

void FaultProxy::Serve(int fd) {
  // Handles requests one after another on a single client connection until a fault ends it, either
  // side fails or stop_ is set. reset decides how the client socket is finally closed.
  Conn client(fd, stop_);
  bool reset = false;
  for (;;) {
    std::string head;
    Message req;
    if (!client.ReadHead(head) || !ParseHead(head, req)) break;
    std::vector<std::string_view> parts = text::Split(req.start_line, " ");
    // A start line needs a method, a target and a version.
    if (parts.size() < 3) break;
    const std::string method(parts[0]);
    const std::string target(parts[1]);
    const Rule rule = Pick(method, target);
    Event event{.method = method, .target = target, .fault = rule.fault};

    std::string body;
    bool limited = false;
    // Only these faults send the request upstream, so only they are subject to break-upload rules.
    const bool forwarded = rule.fault == Fault::kNone || rule.fault == Fault::kDelay || rule.fault == Fault::kSlow ||
                           rule.fault == Fault::kTooLarge || rule.fault == Fault::kCorrupt ||
                           rule.fault == Fault::kResetResponse || rule.fault == Fault::kCutShort ||
                           rule.fault == Fault::kStall;
    const int64_t budget = forwarded ? BreakBudget(method, target) : -1;
    // kResetRequest cuts the body after rule.bytes. A break budget takes over from that, except
    // for kTooLarge, which needs the whole body to compare its size.
    int64_t limit = rule.fault == Fault::kResetRequest ? rule.bytes : -1;
    if (budget >= 0 && rule.fault != Fault::kTooLarge) limit = budget;
    if (!ReadBody(client, req.headers, false, limit, body, limited)) break;
    event.body_bytes = static_cast<int64_t>(body.size());
    // limit == budget tells a break-budget cut apart from a kResetRequest cut.
    if (limited && budget >= 0 && limit == budget) {
      // Breaks here: what came before goes upstream, the client is reset.
      CountBreak(method, target, budget, true);
      event.fault = Fault::kBreakUpload;
      Record(event);
      if (BreakForwardsCut(method, target)) ForwardCut(upstream_, stop_, req, body);
      reset = true;
      break;
    }
    // The body reached kResetRequest's byte count, so the client is reset and nothing is
    // forwarded.
    if (limited) {
      Record(event);
      reset = true;
      break;
    }
    // Bodies that stayed under the budget still count toward it.
    if (budget >= 0) CountBreak(method, target, static_cast<int64_t>(body.size()), false);
    // After this, the request is forwarded unchanged.
    if (rule.fault == Fault::kResetRequest) event.fault = Fault::kNone;  // a body shorter than `bytes`
    // kTooLarge fires only for bodies longer than rule.bytes; smaller bodies are forwarded.
    if (rule.fault == Fault::kTooLarge && static_cast<int64_t>(body.size()) <= rule.bytes) event.fault = Fault::kNone;
    if (rule.fault == Fault::kTooLarge && event.fault != Fault::kNone) {
      const std::string answer =
          R"({"errors":[{"code":"SIZE_INVALID","message":"request entity too large"}]})";
      Headers h = {{"Content-Type", "application/json; charset=utf-8"},
                   {"Content-Length", std::to_string(answer.size())}};
      event.status = 413;
      Record(event);
      // The connection stays open after the 413, and the loop reads the next request.
      if (!SendAll(fd, Head("HTTP/1.1 413 Payload Too Large", h) + answer)) break;
      continue;
    }
    // rule.bytes is read as bytes per second: a 500000-byte body at 100000 waits 5 s before it is
    // forwarded. Sleep slices are at most kPollMillis, and the +1 keeps the final slice from being
    // zero.
    if (rule.fault == Fault::kSlow && rule.bytes > 0) {
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::microseconds(static_cast<int64_t>(body.size()) * 1000000 / rule.bytes);
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(
            kPollMillis, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count() + 1)));
      }
    }

    if (rule.fault == Fault::kStatus) {
      std::string answer = rule.body;
      std::string type = "text/plain; charset=utf-8";
      // When rule.body is empty, a 503 gets the registry UNAVAILABLE JSON and other statuses get
      // their reason text. HEAD answers keep Content-Length but send no body.
      if (answer.empty() && rule.status == 503) {
        answer = R"({"errors":[{"code":"UNAVAILABLE","message":"service unavailable"}]})";
        type = "application/json; charset=utf-8";
      } else if (answer.empty()) {
        answer = std::string(platform::http::StatusText(rule.status));
      }
      Headers h = {{"Content-Type", type}, {"Content-Length", std::to_string(answer.size())}};
      if (!rule.www_authenticate.empty()) h.emplace_back("WWW-Authenticate", rule.www_authenticate);
      // rule.headers are appended after the defaults, so they add to the defaults rather than
      // replace them.
      h.insert(h.end(), rule.headers.begin(), rule.headers.end());
      event.status = rule.status;
      Record(event);
      const std::string line = fmt::format("HTTP/1.1 {} {}", rule.status, platform::http::StatusText(rule.status));
      if (!SendAll(fd, Head(line, h) + (method == "HEAD" ? "" : answer))) break;
      continue;
    }
    // kEndless streams 4096-byte chunks of blanks with no last chunk until a send fails or stop_
    // is set, then closes. kTrickle sends rule.body under a correct Content-Length one byte per
    // rule.delay, then reads the next request.
    if (rule.fault == Fault::kEndless || rule.fault == Fault::kTrickle) {
      event.status = rule.status;
      Record(event);
      const bool endless = rule.fault == Fault::kEndless;
      Headers h = {{"Content-Type", "application/json"}};
      if (endless) {
        h.emplace_back("Transfer-Encoding", "chunked");
      } else {
        h.emplace_back("Content-Length", std::to_string(rule.body.size()));
      }
      h.insert(h.end(), rule.headers.begin(), rule.headers.end());
      const std::string line = fmt::format("HTTP/1.1 {} {}", rule.status, platform::http::StatusText(rule.status));
      bool sending = SendAll(fd, Head(line, h));
      // "1000" is the hexadecimal chunk size of the 0x1000 blanks that follow.
      const std::string chunk = "1000\r\n" + std::string(0x1000, ' ') + "\r\n";
      for (size_t sent = 0; sending && !stop_ && (endless || sent < rule.body.size()); ++sent) {
        if (endless) {
          sending = SendAll(fd, chunk);
          continue;
        }
        const auto until = std::chrono::steady_clock::now() + rule.delay;
        while (!stop_ && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(kPollMillis));
        }
        sending = SendAll(fd, rule.body.substr(sent, 1));
      }
      if (!sending || endless) break;
      continue;
    }
    if (rule.fault == Fault::kNoAnswer) {
      Record(event);
      // When Hold returns, the connection is closed normally, not reset.
      Hold(fd);
      break;
    }
    if (rule.fault == Fault::kDelay) {
      // Recorded now: the client may give up before the answer comes.
      Record(event);
      // The request is recorded a second time after forwarding, with kNone and the upstream
      // status.
      event.fault = Fault::kNone;
      const auto until = std::chrono::steady_clock::now() + rule.delay;
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMillis));
      }
    }

    // Forward, one upstream connection per request.
    const int up = DialLoopback(upstream_);
    // If the upstream cannot be dialed, the client connection ends without an answer.
    if (up < 0) break;
    {
      std::lock_guard lock(mu_);
      // The upstream fd is listed so the destructor's shutdown also wakes a read waiting on it.
      open_fds_.insert(up);
    }
    Headers out;
    for (const auto& [k, v] : req.headers) {
      if (!Skipped(k) && !text::EqualFold(k, "Expect")) out.emplace_back(k, v);
    }
    // Content-Length: 0 is added for empty bodies only on methods that carry one, so GET and HEAD
    // go out without it.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      out.emplace_back("Content-Length", std::to_string(body.size()));
    }
    out.emplace_back("Connection", "close");
    Conn upstream(up, stop_);
    Message resp;
    std::string resp_head, resp_body;
    bool ok = SendAll(up, Head(req.start_line, out) + body) && upstream.ReadHead(resp_head) &&
              ParseHead(resp_head, resp);
    int status = 0;
    if (ok) {
      std::vector<std::string_view> sp = text::Split(resp.start_line, " ");
      // "HTTP/1.1 201 Created" gives 201, and a malformed status line gives 0.
      status = sp.size() > 1 ? std::atoi(std::string(sp[1]).c_str()) : 0;
      // These answers carry no body whatever their headers say, so trying to read one would wait
      // for bytes that never come.
      const bool bodiless = method == "HEAD" || status / 100 == 1 || status == 204 || status == 304;
      bool unused = false;
      if (!bodiless) ok = ReadBody(upstream, resp.headers, true, -1, resp_body, unused);
    }
    {
      std::lock_guard lock(mu_);
      open_fds_.erase(up);
    }
    close(up);
    if (!ok) break;

    Headers back;
    for (const auto& [k, v] : resp.headers) {
      if (!Skipped(k)) back.emplace_back(k, v);
    }
    // The answer is re-framed: a chunked upstream body reaches the client de-chunked under a
    // Content-Length. For HEAD the upstream's Content-Length is copied, and it is dropped on the
    // next line when the upstream sent none.
    back.emplace_back("Content-Length",
                      method == "HEAD" ? HeaderValue(resp.headers, "Content-Length") : std::to_string(resp_body.size()));
    if (method == "HEAD" && back.back().second.empty()) back.pop_back();
    if (rule.fault == Fault::kCorrupt && !resp_body.empty()) {
      // Flips every bit of one byte: the byte at rule.bytes, or the last byte when the body is
      // shorter. Bytes 10 with a 5-byte body alters byte 4.
      const size_t at = std::min<size_t>(static_cast<size_t>(rule.bytes), resp_body.size() - 1);
      resp_body[at] = static_cast<char>(~resp_body[at]);
    }
    event.status = status;
    // Recorded before anything is sent, so the event exists even if the client has already gone.
    Record(event);

    const std::string resp_out = Head(resp.start_line, back);
    if (rule.fault == Fault::kResetResponse && rule.bytes < 0) {
      reset = true;  // the answer lost: not even its status line goes back
      break;
    }
    if (rule.fault == Fault::kResetResponse || rule.fault == Fault::kCutShort || rule.fault == Fault::kStall) {
      // The head is always sent whole and the body is cut to rule.bytes, so bytes 0 sends the head
      // only. Then kResetResponse resets, kStall holds, and kCutShort closes normally with a body
      // shorter than its Content-Length.
      const size_t n = std::min<size_t>(static_cast<size_t>(rule.bytes), resp_body.size());
      if (!SendAll(fd, resp_out + resp_body.substr(0, n))) break;
      if (rule.fault == Fault::kResetResponse) reset = true;
      if (rule.fault == Fault::kStall) Hold(fd);
      break;
    }
    // A normal answer; the loop then reads the next request on the same connection.
    if (!SendAll(fd, resp_out + resp_body)) break;
  }

  {
    std::lock_guard lock(mu_);
    open_fds_.erase(fd);
  }
  if (reset) {
    ResetAndClose(fd);
  } else {
    // Shutting down writing sends FIN after the queued data, so the client reads everything before
    // it sees the end.
    shutdown(fd, SHUT_WR);
    close(fd);
  }
}

}  // namespace testsupport::faultproxy
