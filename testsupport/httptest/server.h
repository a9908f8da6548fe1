// An in-process HTTP or HTTPS server (cpp-httplib) on 127.0.0.1 and a free
// port, for exact protocol cases. Register handlers through the setup
// function, which runs before the server starts listening.
//
//   auto srv = Server::Start([](httplib::Server& s) {
//     s.Get("/v2/", [](const httplib::Request&, httplib::Response& r) { r.status = 200; });
//   });
//   Get(srv->Url("/v2/")) ...
//
// The destructor stops the server and joins its threads; handlers that block
// must give up when asked (see Server::stopping()).
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace testsupport::httptest {

class Server {
 public:
  using Setup = std::function<void(httplib::Server&)>;

  // Plain HTTP. Never null (aborts the test program when it cannot bind).
  static std::unique_ptr<Server> Start(const Setup& setup);
  // HTTPS with the given certificate and key files (see TestCa::Issue).
  static std::unique_ptr<Server> StartTls(const std::string& cert_file, const std::string& key_file,
                                          const Setup& setup);
  ~Server();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https) followed by path.
  std::string Url(const std::string& path = "") const;
  // "127.0.0.1:PORT".
  std::string HostPort() const;
  // True once the server is shutting down: blocking handlers should return.
  bool stopping() const { return stopping_.load(); }

 private:
  Server() = default;
  static std::unique_ptr<Server> Run(std::unique_ptr<httplib::Server> srv, bool tls, const Setup& setup);

  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
  std::atomic<bool> stopping_{false};
};

}  // namespace testsupport::httptest
