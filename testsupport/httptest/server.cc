/*
 * Runs cpp-httplib servers, plain or TLS, on a loopback port the system picks. Both starters hand
 * the built server to Run, which returns only once the server is listening; the destructor raises
 * stopping, stops the server and joins.
 */
#include "testsupport/httptest/server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace testsupport::httptest {

std::unique_ptr<Server> Server::Start(const Setup& setup) {
  return Run(std::make_unique<httplib::Server>(), false, setup);
}

std::unique_ptr<Server> Server::StartTls(const std::string& cert_file, const std::string& key_file,
                                         const Setup& setup) {
  auto srv = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
  // A certificate or key that fails to load aborts the program, so StartTls never returns null.
  if (!srv->is_valid()) {
    std::fprintf(stderr, "httptest: cannot load %s / %s\n", cert_file.c_str(), key_file.c_str());
    std::abort();
  }
  return Run(std::move(srv), true, setup);
}

std::unique_ptr<Server> Server::Run(std::unique_ptr<httplib::Server> srv, bool tls, const Setup& setup) {
  std::unique_ptr<Server> s(new Server());
  s->tls_ = tls;
  // Idle keep-alive connections hold a worker until this runs out, and
  // stopping the server waits for them.
  srv->set_keep_alive_timeout(1);
  // Setup runs before binding, so every handler exists before any connection can arrive.
  if (setup) setup(*srv);
  s->port_ = srv->bind_to_any_port("127.0.0.1");
  if (s->port_ <= 0) {
    std::fprintf(stderr, "httptest: cannot bind 127.0.0.1\n");
    std::abort();
  }
  s->srv_ = std::move(srv);
  httplib::Server* raw = s->srv_.get();
  // The thread gets a raw pointer; srv_ owns the server until the destructor has joined this
  // thread.
  s->thread_ = std::thread([raw] { raw->listen_after_bind(); });
  while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return s;
}

Server::~Server() {
  // Raised before stop, so blocking handlers that poll stopping() return and let stop and the join
  // finish.
  stopping_ = true;
  srv_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string Server::Url(const std::string& path) const {
  return (tls_ ? "https://" : "http://") + HostPort() + path;
}

std::string Server::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace testsupport::httptest
