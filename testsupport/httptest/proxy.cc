/*
 * Runs a loopback HTTP proxy for tests that answers CONNECT by dialling the target, or the address
 * set for it with Route, and then relaying bytes both ways. Any other request gets a fixed 200
 * "proxied" answer. An accept thread starts one handler thread per connection. Each handler reads
 * the request head and records its target in requested_ under mu_, which also guards routes_ and
 * handlers_. Every loop polls with a 20 ms timeout and checks stop_, which is what lets the
 * destructor end and join them all.
 */
#include "testsupport/httptest/proxy.h"

#ifndef _WIN32
#include <netdb.h>
#endif

#include <cstring>

#include "testsupport/httptest/sockets.h"

namespace testsupport::httptest {
namespace {

// Resolves host:port and connects to the first address that accepts, or returns kNoSocket.
// Splitting at the last colon turns [::1]:443 into host [::1], and the brackets are then stripped
// for getaddrinfo.
Socket Dial(const std::string& host_port) {
  size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) return kNoSocket;
  std::string host = host_port.substr(0, colon);
  std::string port = host_port.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return kNoSocket;
  Socket fd = kNoSocket;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
#ifdef _WIN32
    fd = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
#endif
    if (fd == kNoSocket) continue;
    // On failure, this address's socket is closed and the next address is tried; when all fail, fd
    // ends as kNoSocket.
    if (connect(fd, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) break;
    CloseSocket(fd);
    fd = kNoSocket;
  }
  freeaddrinfo(res);
  return fd;
}

}  // namespace

ConnectProxy::ConnectProxy() {
  listen_fd_ = ListenLoopback(64, port_);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

// Order matters: stop_ ends the accept loop and every handler's poll loop within about 20 ms, and
// joining the accept thread first means no handler is added after the swap.
ConnectProxy::~ConnectProxy() {
  stop_ = true;
  accept_thread_.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard lock(mu_);
    // Handlers are swapped out and joined without holding mu_, because a running handler takes mu_
    // to record its target.
    handlers.swap(handlers_);
  }
  for (auto& t : handlers) t.join();
  CloseSocket(listen_fd_);
}

std::string ConnectProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ConnectProxy::Route(const std::string& host_port, const std::string& target) {
  std::lock_guard lock(mu_);
  routes_[host_port] = target;
}

std::vector<std::string> ConnectProxy::Requested() const {
  std::lock_guard lock(mu_);
  return requested_;
}

void ConnectProxy::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The poll timeout lets the loop notice stop_; Accept runs only when a connection is waiting.
    if (Poll(&p, 1, 20) <= 0) continue;
    Socket fd = Accept(listen_fd_);
    if (fd == kNoSocket) continue;
    std::lock_guard lock(mu_);
    // Each handler thread is kept until the destructor joins it, even after it has finished.
    handlers_.emplace_back([this, fd] { Handle(fd); });
  }
}

void ConnectProxy::Handle(Socket fd) {
  std::string head;
  char buf[4096];
  // Reads until the blank line ending the head, until at least 64 KiB has arrived, or until EOF,
  // error or stop_; an incomplete head is then dropped by closing the connection.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !stop_) {
    pollfd p{fd, POLLIN, 0};
    if (Poll(&p, 1, 20) <= 0) continue;
    long n = Recv(fd, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) {
    CloseSocket(fd);
    return;
  }
  std::string line = head.substr(0, head.find("\r\n"));
  size_t sp1 = line.find(' ');
  size_t sp2 = line.find(' ', sp1 + 1);
  std::string method = line.substr(0, sp1);
  // The target is the second word of the request line, e.g. example.com:443 in "CONNECT
  // example.com:443 HTTP/1.1"; a line with no space gives an empty target.
  std::string target = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string route;
  {
    std::lock_guard lock(mu_);
    requested_.push_back(target);
    auto it = routes_.find(target);
    // Routes match the exact target text; a target with no route is dialled as given.
    route = it != routes_.end() ? it->second : target;
  }
  // Any non-CONNECT request, whatever its method, gets the same 7-byte body and has already been
  // recorded in requested_.
  if (method != "CONNECT") {
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
    CloseSocket(fd);
    return;
  }
  Socket upstream = Dial(route);
  if (upstream == kNoSocket) {
    SendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    CloseSocket(fd);
    return;
  }
  if (SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) {
    // Bytes the client sent after the request head belong to the tunnel.
    std::string_view early = std::string_view(head).substr(end + 4);
    // The tunnel starts only after the 200 line and any early bytes were delivered.
    if (early.empty() || SendAll(upstream, early)) Tunnel(fd, upstream);
  }
  CloseSocket(upstream);
  CloseSocket(fd);
}

// Relays with one buffer in both directions and returns on a poll error, on EOF or an error from
// either side, on a failed send, or once stop_ is set.
void ConnectProxy::Tunnel(Socket a, Socket b) {
  char buf[65536];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (!stop_) {
    int r = Poll(fds, 2, 20);
    if (r < 0) return;
    for (int i = 0; i < 2; ++i) {
      // revents may also carry POLLHUP or POLLERR; the Recv then reads what is left, or returns 0
      // or an error, which ends the tunnel.
      if (fds[i].revents == 0) continue;
      long n = Recv(fds[i].fd, buf, sizeof buf);
      if (n <= 0 || !SendAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

}  // namespace testsupport::httptest
