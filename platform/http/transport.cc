// The libcurl transport.
//
// Each request runs on a "lane": a curl multi handle with one easy handle.
// The multi handle's connection cache keeps the lane's connection alive
// between requests, and idle lanes wait in a pool keyed by scheme, host and
// proxy, so a request to the same origin reuses a warm connection. (libcurl's
// shared connection cache is not safe across threads; lanes are used by one
// thread at a time and need no locks.)
//
// No thread is started: the caller's thread drives the transfer with
// curl_multi_perform/curl_multi_poll, in RoundTrip until the response
// headers arrive and then in every body Read until data is buffered. The poll
// interval bounds how late a cancelled context is noticed, and how late a
// stalled transfer is: one during which no byte moved in either direction
// for the stall limit, counted only while this code waits on the network
// (not while the caller reads slowly or produces the request body). The
// lowest rate is measured over the same waiting time, while bytes are due
// to move (libcurl's own low-speed limit would also count the time a
// server takes to answer a request it has received whole, such as a
// registry committing a blob of several GiB, and fail it). The response
// body is buffered up to kBodyBufferCap; beyond that the transfer is paused
// until the reader catches up.
#include <curl/curl.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>

#include "platform/http/http.h"
#include "platform/http/internal/proxy.h"
#include "platform/text/text.h"

namespace platform::http {
namespace {

constexpr size_t kBodyBufferCap = 1 << 20;
constexpr long kPollMillis = 20;

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Lane {
  // Destroyed after easy: the easy handle is never attached when a lane dies.
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::string key;
  Clock::time_point idle_since;
};

// Idle lanes, oldest first. Safe for concurrent use.
class Pool {
 public:
  Pool(size_t max_idle, Clock::duration idle_timeout) : max_idle_(max_idle), idle_timeout_(idle_timeout) {}

  std::unique_ptr<Lane> Get(const std::string& key) {
    std::list<std::unique_ptr<Lane>> expired;
    std::unique_ptr<Lane> found;
    {
      std::lock_guard lock(mu_);
      auto now = Clock::now();
      while (!idle_.empty() && now - idle_.front()->idle_since > idle_timeout_) {
        expired.splice(expired.end(), idle_, idle_.begin());
      }
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->key == key) {
          found = std::move(*it);
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    if (found) return found;
    auto lane = std::make_unique<Lane>();
    lane->multi.reset(curl_multi_init());
    lane->easy.reset(curl_easy_init());
    if (!lane->multi || !lane->easy) return nullptr;
    // One connection per lane: a new one replaces the old.
    curl_multi_setopt(lane->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
    lane->key = key;
    return lane;
  }

  void Put(std::unique_ptr<Lane> lane) {
    std::unique_ptr<Lane> evicted;
    lane->idle_since = Clock::now();
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(lane));
    if (idle_.size() > max_idle_) {
      evicted = std::move(idle_.front());
      idle_.pop_front();
    }
  }

 private:
  const size_t max_idle_;
  const Clock::duration idle_timeout_;
  std::mutex mu_;
  std::list<std::unique_ptr<Lane>> idle_;  // Guarded by mu_.
};

#ifndef _WIN32
// The roots trusted on TLS connections, parsed once per process for each CA
// file and folder. libcurl keeps a parsed store per multi handle, and every
// lane has a multi handle of its own, so each new connection would parse
// the whole system bundle again: some 140 certificates, a few milliseconds
// of CPU per connection. The stores carry the flags libcurl sets on its own
// (trusted certificates first, partial chains); OpenSSL's stores are safe
// to share between connections and threads.
class TrustStores {
 public:
  // Never destroyed: connections still open at exit hold references.
  static TrustStores& Get() {
    static TrustStores* stores = new TrustStores();
    return *stores;
  }

  // The store holding the certificates of file and the folder dir (either
  // may be empty), or null when one of them does not load (libcurl then
  // loads them itself, to report the error in its own words).
  X509_STORE* For(const std::string& file, const std::string& dir) {
    std::lock_guard lock(mu_);
    auto [it, added] = stores_.try_emplace({file, dir}, nullptr);
    if (added) it->second = Load(file, dir);
    return it->second;
  }

 private:
  static X509_STORE* Load(const std::string& file, const std::string& dir) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    const bool loaded = (file.empty() || X509_STORE_load_file(store, file.c_str()) == 1) &&
                        (dir.empty() || X509_STORE_load_path(store, dir.c_str()) == 1);
    if (!loaded) {
      X509_STORE_free(store);
      return nullptr;
    }
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
  }

  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, X509_STORE*> stores_;  // Guarded by mu_.
};

// CURLOPT_SSL_CTX_FUNCTION: the connection trusts the shared store.
CURLcode UseTrustStore(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}
#endif

// The socket error numbers that CURLINFO_OS_ERRNO gives: Winsock's on
// Windows.
#ifdef _WIN32
constexpr long kConnectionRefused = WSAECONNREFUSED;
constexpr long kConnectionReset = WSAECONNRESET;
constexpr long kBrokenPipe = WSAECONNABORTED;
#else
constexpr long kConnectionRefused = ECONNREFUSED;
constexpr long kConnectionReset = ECONNRESET;
constexpr long kBrokenPipe = EPIPE;
#endif

Error NetErrorFor(CURLcode code, std::string_view errbuf, long os_errno) {
  // libcurl's messages may quote what a server sent.
  std::string msg = text::EscapeControl(errbuf.empty() ? std::string_view(curl_easy_strerror(code)) : errbuf);
  // A reset or a broken pipe is what it is whichever step of the transfer
  // met it: libcurl reports a reset in the middle of an upload with other
  // codes than CURLE_SEND_ERROR and CURLE_RECV_ERROR.
  if (code != CURLE_COULDNT_CONNECT && code != CURLE_COULDNT_RESOLVE_PROXY) {
    if (os_errno == kConnectionReset || text::ContainsFold(msg, "reset by peer")) {
      return Error::Make<NetError>(std::move(msg), false, true, ErrConnectionReset);
    }
    if (os_errno == kBrokenPipe || text::ContainsFold(msg, "broken pipe")) {
      return Error::Make<NetError>(std::move(msg), false, true, ErrBrokenPipe);
    }
  }
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_PROXY:
      if (os_errno == kConnectionRefused || text::ContainsFold(msg, "refused")) {
        if (!text::ContainsFold(msg, "refused")) msg += ": connection refused";
        return Error::Make<NetError>(std::move(msg), false, true, ErrConnectionRefused);
      }
      return Error::Make<NetError>(std::move(msg), false, code == CURLE_COULDNT_CONNECT);
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Make<NetError>(std::move(msg), true, true);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return Error::Make<NetError>(std::move(msg), false, true);
    case CURLE_GOT_NOTHING:
      return Error::Make<NetError>(std::move(msg), false, false, io::ErrEOF);
    case CURLE_PARTIAL_FILE:
      return Error::Make<NetError>(std::move(msg), false, false, io::ErrUnexpectedEOF);
    default:
      return Error::Make<NetError>(std::move(msg), false, false);
  }
}

bool IsBodylessStatus(int code) { return code / 100 == 1 || code == 204 || code == 304; }

// "5m", "90s" or "250ms": the shortest exact form of a span.
std::string ShowSpan(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 60000 == 0 ? fmt::format("{}m", ms / 60000)
         : ms % 1000 == 0 ? fmt::format("{}s", ms / 1000)
                          : fmt::format("{}ms", ms);
}

// One request on one lane, from configuration to the end of the body.
// Used by one thread at a time.
class Transfer {
 public:
  Transfer(std::shared_ptr<Pool> pool, std::unique_ptr<Lane> lane, std::shared_ptr<const TransportOptions> options,
           Request& req)
      : pool_(std::move(pool)),
        options_(std::move(options)),
        ctx_(req.ctx),
        method_(req.method),
        scheme_(req.url.scheme),
        lane_(std::move(lane)),
        body_(std::move(req.body)),
        content_length_(req.content_length) {}

  // Drops the lane with its connection unless the whole answer arrived, in
  // which case Drive has already returned it to the pool.
  ~Transfer() { Release(false); }

  Status Start(const Request& req, const std::optional<Url>& proxy, const internal::EnvLookup& env);
  // Runs the transfer until the final response headers have arrived.
  Status WaitHeaders();
  Result<size_t> Read(std::span<char> out);

  int status_code() const { return status_code_; }
  const std::string& proto() const { return proto_; }
  const std::string& reason() const { return reason_; }
  Header& header() { return header_; }

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnWrite(char* data, size_t size, size_t n, void* self);
  static size_t OnRead(char* data, size_t size, size_t n, void* self);
  static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* addr);

  size_t Pending() const { return buf_.size() - buf_pos_; }
  Status Drive(bool (Transfer::*ready)() const);
  bool HeadersReady() const { return headers_done_; }
  bool DataReady() const { return Pending() > 0; }
  Error TlsTimeout();
  Error Stalled() const;
  Error TooSlow();
  // Adds the time since the last tick to the rate window when bytes are
  // due to move.
  void Tick();
  Error CompletionError();
  // The request body was sent whole, or the transfer is abandoned: a
  // failure to close it changes nothing for the answer.
  void CloseBody() {
    if (body_) {
      body_->Close().IgnoreError();
      body_.reset();
    }
  }
  // Detaches the handle and returns the lane to the pool (reuse) or drops it
  // with its connection.
  void Release(bool reuse) {
    CloseBody();
    if (!lane_) return;
    if (attached_) curl_multi_remove_handle(lane_->multi.get(), lane_->easy.get());
    attached_ = false;
    // Forget the pointers into this transfer (error buffer, callback data);
    // the lane's connection stays in its multi handle.
    curl_easy_reset(lane_->easy.get());
    if (reuse) pool_->Put(std::move(lane_));
    lane_.reset();
  }

  // Constant after construction.
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<const TransportOptions> options_;
  ContextPtr ctx_;
  std::string method_;
  std::string scheme_;

  // Null once released to the pool or dropped.
  std::unique_ptr<Lane> lane_;

  std::unique_ptr<io::ReadCloser> body_;
  int64_t content_length_;
  int64_t sent_ = 0;
  Error body_err_;

  std::unique_ptr<curl_slist, SlistDeleter> headers_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  bool attached_ = false;
  // Sockets this transfer opened, to see when TCP is up and TLS begins.
  std::vector<curl_socket_t> sockets_;
  std::optional<Clock::time_point> tcp_connected_;

  bool headers_done_ = false;
  int status_code_ = 0;
  std::string proto_;
  std::string reason_;
  Header header_;

  std::string buf_;
  size_t buf_pos_ = 0;
  bool paused_ = false;

  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  Error failed_;  // sticky error of an aborted transfer

  // The stall limit of this request (zero: none), and when a byte last
  // moved (or Drive last began waiting).
  Clock::duration stall_limit_{};
  Clock::time_point last_progress_;

  // The lowest rate (bytes per second; zero: none) and its window; the time
  // spent waiting on the network in the current window while bytes were
  // due, and the bytes moved in it.
  int64_t low_speed_limit_ = 0;
  Clock::duration low_speed_time_{};
  Clock::duration window_waited_{};
  int64_t window_bytes_ = 0;
  Clock::time_point last_tick_;
  // Whether the request body is being sent, and whether the answer began.
  bool sending_ = false;
  bool answering_ = false;

  size_t header_bytes_ = 0;
  bool header_too_large_ = false;
};

Status Transfer::Start(const Request& req, const std::optional<Url>& proxy, const internal::EnvLookup& env) {
  CURL* e = lane_->easy.get();
  curl_easy_reset(e);
  Url target = req.url;
  target.fragment.clear();
  curl_easy_setopt(e, CURLOPT_URL, target.String().c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_->connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_->tcp_keepalive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_->tcp_keepalive.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options_->idle_conn_timeout.count()));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(options_->expect_continue_timeout.count()));
  stall_limit_ = options_->stall_timeout;
  if (auto limit = env(kStallTimeoutVariable); limit && !limit->empty()) {
    auto parsed = text::ParseDuration(*limit);
    if (!parsed) {
      return Unexpected(Errorf("{}: {} is not a duration such as \"90s\" or \"5m\"", kStallTimeoutVariable,
                               text::Quote(*limit)));
    }
    stall_limit_ = *parsed;
  }
  low_speed_limit_ = options_->low_speed_limit;
  low_speed_time_ = options_->low_speed_time;
  if (auto limit = env(kLowSpeedLimitVariable); limit && !limit->empty()) {
    const bool digits = limit->size() < 19 && limit->find_first_not_of("0123456789") == std::string::npos;
    if (!digits) {
      return Unexpected(Errorf("{}: {} is not a count of bytes per second such as \"1024\"",
                               kLowSpeedLimitVariable, text::Quote(*limit)));
    }
    low_speed_limit_ = std::stoll(*limit);
  }
  if (auto window = env(kLowSpeedTimeVariable); window && !window->empty()) {
    auto parsed = text::ParseDuration(*window);
    if (!parsed || parsed->count() == 0) {
      return Unexpected(Errorf("{}: {} is not a duration such as \"30s\" or \"1m\"", kLowSpeedTimeVariable,
                               text::Quote(*window)));
    }
    low_speed_time_ = *parsed;
  }
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, options_->insecure_skip_verify ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, options_->insecure_skip_verify ? 0L : 2L);
#ifdef _WIN32
  // The Windows build's libcurl has no CA file of its own: it trusts the
  // system's certificate store, and SSL_CERT_FILE and SSL_CERT_DIR add to it.
  curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  std::string ca_file = env("SSL_CERT_FILE").value_or("");
  std::string ca_dir = env("SSL_CERT_DIR").value_or("");
  if (!ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, ca_file.c_str());
  }
  if (!ca_dir.empty()) {
    curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, ca_dir.c_str());
  }
#ifndef _WIN32
  if (target.scheme == "https" && !options_->insecure_skip_verify) {
    // The same roots as libcurl would load (the variables above, or its
    // built-in file and folder), parsed once for the process.
    for (auto [info, value] : {std::pair{CURLINFO_CAINFO, &ca_file}, std::pair{CURLINFO_CAPATH, &ca_dir}}) {
      char* builtin = nullptr;
      if (value->empty() && curl_easy_getinfo(e, info, &builtin) == CURLE_OK && builtin != nullptr) *value = builtin;
    }
    X509_STORE* store = TrustStores::Get().For(ca_file, ca_dir);
    if (store != nullptr && curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &UseTrustStore) == CURLE_OK) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, store);
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
  }
#endif
  // An explicit empty proxy keeps libcurl from reading the environment itself.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->String().c_str() : "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);

  const bool sends_body = body_ != nullptr || method_ == "POST" || method_ == "PUT" || method_ == "PATCH";
  sending_ = body_ != nullptr && content_length_ != 0;
  if (method_ == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(body_ == nullptr ? 0 : content_length_));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
  } else if (method_ == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }

  // The caller's fields go out as given; libcurl's own defaults for Accept
  // and Expect are removed unless the caller set them, and the body framing
  // is derived from content_length alone.
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next != nullptr) list = next;
  };
  for (const auto& [name, value] : req.header.Fields()) {
    if (text::EqualFold(name, "Content-Length") || text::EqualFold(name, "Transfer-Encoding")) continue;
    if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      curl_slist_free_all(list);
      return Unexpected(Errorf("invalid header field {}", name));
    }
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!req.header.Has("Accept")) add("Accept:");
  if (!req.header.Has("Expect")) add("Expect:");
  headers_.reset(list);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  if (CURLMcode mc = curl_multi_add_handle(lane_->multi.get(), e); mc != CURLM_OK) {
    return Unexpected(Errorf("curl: {}", curl_multi_strerror(mc)));
  }
  attached_ = true;
  return Ok();
}

size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  t->answering_ = true;
  t->window_bytes_ += static_cast<int64_t>(len);
  t->header_bytes_ += len;
  if (t->header_bytes_ > kMaxResponseHeaderBytes) {
    t->header_too_large_ = true;
    return 0;  // ends the transfer
  }
  if (t->headers_done_) return len;  // trailers
  t->last_progress_ = Clock::now();
  std::string_view line = text::TrimSpace(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {
    t->header_ = Header();
    size_t sp = line.find(' ');
    t->proto_ = std::string(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : text::TrimSpace(line.substr(sp + 1));
    int code = 0;
    size_t i = 0;
    for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
    t->status_code_ = code;
    t->reason_ = std::string(text::TrimSpace(rest.substr(i)));
  } else if (line.empty()) {
    if (t->status_code_ >= 200) t->headers_done_ = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->header_.Add(text::TrimSpace(line.substr(0, colon)), std::string(text::TrimSpace(line.substr(colon + 1))));
  }
  return len;
}

size_t Transfer::OnWrite(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (t->Pending() >= kBodyBufferCap) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->buf_pos_ > 0 && t->buf_pos_ >= t->buf_.size() / 2) {
    t->buf_.erase(0, t->buf_pos_);
    t->buf_pos_ = 0;
  }
  t->buf_.append(data, size * n);
  t->last_progress_ = Clock::now();
  t->answering_ = true;
  t->window_bytes_ += static_cast<int64_t>(size * n);
  return size * n;
}

size_t Transfer::OnRead(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (t->ctx_->Err()) return CURL_READFUNC_ABORT;
  if (!t->body_) return 0;
  size_t want = size * n;
  if (t->content_length_ >= 0) want = static_cast<size_t>(std::min<int64_t>(want, t->content_length_ - t->sent_));
  if (want == 0) {
    t->sending_ = false;
    return 0;
  }
  auto got = t->body_->Read(std::span<char>(data, want));
  if (!got) {
    if (Is(got.error(), io::ErrEOF)) {
      if (t->content_length_ >= 0 && t->sent_ < t->content_length_) {
        t->body_err_ = Errorf("request body of {} bytes where Content-Length announced {}", t->sent_, t->content_length_);
        return CURL_READFUNC_ABORT;
      }
      t->sending_ = false;
      return 0;
    }
    t->body_err_ = got.error();
    return CURL_READFUNC_ABORT;
  }
  t->sent_ += static_cast<int64_t>(*got);
  t->window_bytes_ += static_cast<int64_t>(*got);
  if (t->content_length_ >= 0 && t->sent_ >= t->content_length_) t->sending_ = false;
  // Also after a slow read of the body: the time its producer took is not
  // the network's.
  t->last_progress_ = Clock::now();
  t->last_tick_ = t->last_progress_;
  return *got;
}

curl_socket_t Transfer::OnOpenSocket(void* self, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(self);
  int type = addr->socktype;
#ifdef SOCK_CLOEXEC
  type |= SOCK_CLOEXEC;  // helper programs we start must not inherit connections
#endif
  curl_socket_t fd = socket(addr->family, type, addr->protocol);
  if (fd != CURL_SOCKET_BAD) t->sockets_.push_back(fd);
  return fd;
}

// The TLS handshake (and a proxy's CONNECT before it) must finish within its
// own limit once a TCP connection stands. libcurl's connect timeout covers
// the whole connect phase, so the handshake is timed here: from the first
// poll that sees one of our sockets connected until the transfer proper
// begins (a reused connection opens no socket and is not timed).
Error Transfer::TlsTimeout() {
  if (scheme_ != "https" || headers_done_ || sockets_.empty()) return Error();
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(lane_->easy.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer > 0) {
    sockets_.clear();
    return Error();
  }
  if (!tcp_connected_) {
    for (curl_socket_t fd : sockets_) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        tcp_connected_ = Clock::now();
        break;
      }
    }
    return Error();
  }
  if (Clock::now() - *tcp_connected_ <= options_->tls_handshake_timeout) return Error();
  return Error::Make<NetError>("TLS handshake timed out", true, true);
}

Error Transfer::Stalled() const {
  if (stall_limit_ <= Clock::duration::zero() || Clock::now() - last_progress_ <= stall_limit_) return Error();
  return Error::Make<NetError>(
      fmt::format("transfer stalled: no data sent or received for {}", ShowSpan(stall_limit_)), true, true,
      ErrStalled);
}

void Transfer::Tick() {
  const Clock::time_point now = Clock::now();
  if (sending_ || answering_) window_waited_ += now - last_tick_;
  last_tick_ = now;
}

Error Transfer::TooSlow() {
  if (low_speed_limit_ <= 0 || window_waited_ < low_speed_time_) return Error();
  const double seconds = std::chrono::duration<double>(window_waited_).count();
  if (static_cast<double>(window_bytes_) >= static_cast<double>(low_speed_limit_) * seconds) {
    window_waited_ = {};
    window_bytes_ = 0;
    return Error();
  }
  return Error::Make<NetError>(fmt::format("transfer too slow: fewer than {} bytes per second for {}",
                                           low_speed_limit_, ShowSpan(low_speed_time_)),
                               true, true, ErrTooSlow);
}

Error Transfer::CompletionError() {
  if (result_ == CURLE_OK) return Error();
  if (body_err_) return body_err_;
  // libcurl rejects a header field beyond its own limit as "Out of memory".
  if (header_too_large_ || (result_ == CURLE_OUT_OF_MEMORY && !headers_done_)) {
    return Error::Make<NetError>(
        fmt::format("response header too large (over 100 KiB in one field or {} KiB in all)",
                    kMaxResponseHeaderBytes >> 10),
        false, false);
  }
  if (result_ == CURLE_ABORTED_BY_CALLBACK) {
    if (Error e = ctx_->Err()) return e;
  }
  long os_errno = 0;
  if (lane_) curl_easy_getinfo(lane_->easy.get(), CURLINFO_OS_ERRNO, &os_errno);
  return NetErrorFor(result_, errbuf_, os_errno);
}

Status Transfer::Drive(bool (Transfer::*ready)() const) {
  if (failed_) return Unexpected(failed_);
  // The time since the last byte counts only while we wait: not while the
  // caller was away (reading slowly, or producing the request body).
  last_progress_ = Clock::now();
  last_tick_ = last_progress_;
  for (;;) {
    if ((this->*ready)() || done_) return Ok();
    Tick();
    Error stop = ctx_->Err();
    if (!stop) stop = TlsTimeout();
    if (!stop) stop = Stalled();
    if (!stop) stop = TooSlow();
    if (stop) {
      failed_ = stop;
      Release(false);
      return Unexpected(stop);
    }
    CURLM* multi = lane_->multi.get();
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc == CURLM_OK) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == lane_->easy.get()) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
    }
    if (mc == CURLM_OK && !done_ && !(this->*ready)()) mc = curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
    if (mc != CURLM_OK) {
      failed_ = Errorf("curl: {}", curl_multi_strerror(mc));
      Release(false);
      return Unexpected(failed_);
    }
    if (done_) {
      if (Error e = CompletionError()) {
        failed_ = e;
        Release(false);
        // What arrived before the failure is still delivered (headers, the
        // start of a body); the failure comes after it.
        if ((this->*ready)()) return Ok();
        return Unexpected(e);
      }
      // Everything has arrived (a paused transfer cannot finish): the lane
      // and its connection can serve the next request now.
      Release(true);
      return Ok();
    }
  }
}

Status Transfer::WaitHeaders() {
  PW_TRY(Drive(&Transfer::HeadersReady));
  if (!headers_done_) return Unexpected(Error::Make<NetError>("malformed HTTP response", false, false));
  return Ok();
}

Result<size_t> Transfer::Read(std::span<char> out) {
  if (out.empty()) return 0;
  if (Pending() == 0) {
    if (failed_) return Unexpected(failed_);
    if (done_) return Unexpected(io::ErrEOF);
    if (!lane_) return Unexpected(io::ErrClosedPipe);
    if (paused_) {
      paused_ = false;
      curl_easy_pause(lane_->easy.get(), CURLPAUSE_CONT);
    }
    PW_TRY(Drive(&Transfer::DataReady));
    if (Pending() == 0) return Unexpected(failed_ ? failed_ : Error(io::ErrEOF));
  }
  size_t n = std::min(out.size(), Pending());
  std::memcpy(out.data(), buf_.data() + buf_pos_, n);
  buf_pos_ += n;
  if (buf_pos_ == buf_.size()) {
    buf_.clear();
    buf_pos_ = 0;
  }
  return n;
}

class Body final : public io::ReadCloser {
 public:
  explicit Body(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (!t_) return Unexpected(Errorf("read from a closed response body"));
    return t_->Read(buf);
  }
  // Never fails. Destroying the body does the same.
  Status Close() override {
    t_.reset();
    return Ok();
  }

 private:
  std::unique_ptr<Transfer> t_;
};

class CurlTransport final : public RoundTripper {
 public:
  explicit CurlTransport(TransportOptions options) {
    GlobalInit();
    if (!options.getenv) options.getenv = platform::Getenv;
    pool_ = std::make_shared<Pool>(options.max_idle_conns, options.idle_conn_timeout);
    options_ = std::make_shared<const TransportOptions>(std::move(options));
  }

  Result<std::unique_ptr<Response>> RoundTrip(Request req) override;

 private:
  // Constant after construction; shared with the transfers, so a response
  // may outlive its transport.
  std::shared_ptr<const TransportOptions> options_;
  std::shared_ptr<Pool> pool_;
};

Result<std::unique_ptr<Response>> CurlTransport::RoundTrip(Request req) {
  // req, with its body, is closed when it goes out of scope.
  auto fail = [&req](Error cause) { return Unexpected(UrlError::New(req.method, req.url, std::move(cause))); };
  if (req.url.scheme != "http" && req.url.scheme != "https") {
    return fail(Errorf("unsupported protocol scheme \"{}\"", req.url.scheme));
  }
  if (req.url.host.empty()) return fail(Error::New("the request URL has no host"));
  if (!req.ctx) req.ctx = Context::Background();
  if (Error e = req.ctx->Err()) return fail(e);
  auto proxy = internal::ProxyFor(req.url, options_->getenv);
  if (!proxy) return fail(proxy.error());

  std::string key = req.url.scheme + "://" + req.url.host + "|" + (*proxy ? (*proxy)->String() : "");
  std::unique_ptr<Lane> lane = pool_->Get(key);
  if (!lane) return fail(Error::New("curl: cannot create a handle"));

  auto shown = std::make_shared<Request>(req.Clone());
  auto t = std::make_unique<Transfer>(pool_, std::move(lane), options_, req);
  Status started = t->Start(*shown, *proxy, options_->getenv);
  if (!started) return Unexpected(UrlError::New(shown->method, shown->url, started.error()));
  Status headers = t->WaitHeaders();
  if (!headers) return Unexpected(UrlError::New(shown->method, shown->url, headers.error()));

  auto resp = std::make_unique<Response>();
  resp->status_code = t->status_code();
  std::string reason =
      t->reason().empty() ? std::string(StatusText(resp->status_code)) : text::EscapeControl(t->reason());
  resp->status = fmt::format("{} {}", resp->status_code, reason);
  resp->proto = t->proto();
  resp->header = std::move(t->header());
  resp->request = shown;
  resp->content_length = -1;
  std::string length = resp->header.Get("Content-Length");
  bool chunked = text::ContainsFold(resp->header.Get("Transfer-Encoding"), "chunked");
  if (!length.empty() && !chunked && length.find_first_not_of("0123456789") == std::string::npos &&
      length.size() < 19) {
    resp->content_length = std::stoll(length);
  }
  if (shown->method != "HEAD" && IsBodylessStatus(resp->status_code)) resp->content_length = 0;
  resp->body = std::make_unique<Body>(std::move(t));
  return resp;
}

}  // namespace

TransportPtr NewTransport(TransportOptions options) { return std::make_shared<CurlTransport>(std::move(options)); }

const TransportPtr& DefaultTransport() {
  static const TransportPtr transport = NewTransport();
  return transport;
}

TransportPtr InsecureTransport() {
  TransportOptions options;
  options.insecure_skip_verify = true;
  return NewTransport(std::move(options));
}

}  // namespace platform::http
