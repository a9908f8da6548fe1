// A small forward proxy on 127.0.0.1 and a free port, recording what it was
// asked for. CONNECT requests are tunnelled: to the address routed for the
// requested "host:port" (Route), or else to that host and port themselves.
// Plain proxied requests ("GET http://host/path") are not forwarded; the
// proxy answers them itself with 200 and the body "proxied".
//
// Stand in for a public registry by routing its name to a local TLS server
// whose certificate the test CA signed for that name:
//   proxy.Route("index.docker.io:443", tls_server->HostPort());
//   env.Set("HTTPS_PROXY", proxy.Url()).Set("SSL_CERT_FILE", ca->ca_file());
//
// Safe for concurrent use. The destructor closes every tunnel and joins.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/httptest/net.h"

namespace testsupport::httptest {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", the value for HTTPS_PROXY / HTTP_PROXY.
  std::string Url() const;

  void Route(const std::string& host_port, const std::string& target_host_port);
  // The "host:port" of every CONNECT and the target of every plain request,
  // in arrival order.
  std::vector<std::string> Requested() const;

 private:
  void AcceptLoop();
  void Handle(Socket fd);
  void Tunnel(Socket a, Socket b);

  Socket listen_fd_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, std::string> routes_;
  std::vector<std::string> requested_;
  std::vector<std::thread> handlers_;
};

}  // namespace testsupport::httptest
