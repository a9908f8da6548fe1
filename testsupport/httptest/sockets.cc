/*
 * Opens loopback listeners on ports the system picks and drives two that misbehave on purpose. One
 * reads and discards everything on its own poll thread; the other fills its accept queue with
 * connections nobody accepts.
 */
#include "testsupport/httptest/sockets.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport::httptest {

Socket ListenLoopback(int backlog, int& port) {
  StartSockets();
#ifdef _WIN32
  Socket fd = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#else
  Socket fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one it chose.
  addr.sin_port = 0;
  if (fd == kNoSocket || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, backlog) != 0) {
    std::perror("httptest: listen");
    std::abort();
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

SilentServer::SilentServer() {
  listen_fd_ = ListenLoopback(16, port_);
  thread_ = std::thread([this] { Loop(); });
}

SilentServer::~SilentServer() {
  stop_ = true;
  // Joined before the listener is closed, so Loop never polls a closed socket.
  thread_.join();
  CloseSocket(listen_fd_);
}

std::string SilentServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void SilentServer::Loop() {
  std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
  char buf[4096];
  while (!stop_) {
    // The 20 ms timeout bounds how long the destructor waits for Loop to see stop_.
    if (Poll(fds.data(), fds.size(), 20) <= 0) continue;
    // Walking backwards lets a closed client be erased without skipping entries not yet checked;
    // index 0 is always the listener.
    for (size_t i = fds.size(); i-- > 0;) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (i == 0) {
        Socket c = Accept(listen_fd_);
        if (c != kNoSocket) {
          fds.push_back({c, POLLIN, 0});
          ++accepted_;
        }
      } else if (Recv(fds[i].fd, buf, sizeof buf) <= 0) {
        // A Recv result of zero or less means the peer closed or failed, so the connection is
        // dropped; data that does arrive is discarded and never answered.
        CloseSocket(fds[i].fd);
        fds.erase(fds.begin() + static_cast<long>(i));
      }
    }
  }
  for (size_t i = 1; i < fds.size(); ++i) CloseSocket(fds[i].fd);
}

BlackholeListener::BlackholeListener() {
  listen_fd_ = ListenLoopback(0, port_);
  // Fill the accept queue (a backlog of 0 still admits one or two) so that
  // later handshakes are not completed.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  for (int i = 0; i < 4; ++i) {
#ifdef _WIN32
    Socket fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long nonblocking = 1;
    ioctlsocket(fd, FIONBIO, &nonblocking);
#else
    Socket fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
#endif
    // The socket is non-blocking, so connect returns at once and the constructor cannot hang on
    // its own fillers.
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
  }
  // Gives the filler handshakes time to reach the accept queue before the port is handed out.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

BlackholeListener::~BlackholeListener() {
  for (Socket fd : fillers_) CloseSocket(fd);
  CloseSocket(listen_fd_);
}

std::string BlackholeListener::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace testsupport::httptest
