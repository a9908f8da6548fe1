// Raw loopback listeners that misbehave on purpose, for time-out and
// cancellation cases. Both listen on 127.0.0.1 and a free port; destructors
// stop and join their threads.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/httptest/net.h"

namespace testsupport::httptest {

// Accepts connections and reads whatever arrives, but never answers: a
// request through it waits for response headers forever.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  int port() const { return port_; }
  std::string Url(const std::string& path = "/") const;
  int accepted() const { return accepted_.load(); }

 private:
  void Loop();
  Socket listen_fd_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A listening socket whose accept queue is full and never drained, so a new
// connection attempt hangs in the handshake (the kernel drops its SYNs).
class BlackholeListener {
 public:
  BlackholeListener();
  ~BlackholeListener();
  int port() const { return port_; }
  std::string Url(const std::string& path = "/") const;

 private:
  Socket listen_fd_ = kNoSocket;
  int port_ = 0;
  std::vector<Socket> fillers_;
};

// Binds a TCP socket to 127.0.0.1:0 and listens; returns it and sets port.
Socket ListenLoopback(int backlog, int& port);

}  // namespace testsupport::httptest
