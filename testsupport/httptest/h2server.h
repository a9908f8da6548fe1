// An HTTP/2 server over TLS: Debian's nghttpd run as a child process on
// 127.0.0.1 and a free port, serving the files of a directory and echoing
// request bodies back (--echo-upload). For HTTP/2 framing, flow control and
// stream cancellation, which the in-process server does not speak.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace testsupport::httptest {

class H2Server {
 public:
  // Null when nghttpd is not installed or does not come up (always on
  // Windows).
  static std::unique_ptr<H2Server> Start(const std::string& docroot, const std::string& cert_file,
                                         const std::string& key_file);
  ~H2Server();  // stops the child (by its pid) and reaps it

  int port() const { return port_; }
  // "https://localhost:PORT" followed by path.
  std::string Url(const std::string& path) const;

 private:
  H2Server() = default;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testsupport::httptest
