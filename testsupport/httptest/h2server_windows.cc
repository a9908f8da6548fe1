// nghttpd is a Linux peer: on Windows there is no HTTP/2 server to start.
#include "testsupport/httptest/h2server.h"

namespace testsupport::httptest {

std::unique_ptr<H2Server> H2Server::Start(const std::string&, const std::string&, const std::string&) {
  return nullptr;
}

H2Server::~H2Server() = default;

std::string H2Server::Url(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + path;
}

}  // namespace testsupport::httptest
