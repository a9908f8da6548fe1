// A real registry server for tests: runs Debian's docker-registry
// (/usr/bin/docker-registry) as a plain child process on a free loopback
// port, with its own configuration and storage in a temporary directory.
//
//   auto reg = testsupport::registry::Registry::Start();   // plain http
//   ASSERT_TRUE(reg) << reg.error();
//   std::string base = (*reg)->url();                     // "http://127.0.0.1:40123"
//   ... talk to base + "/v2/" ...
//   // the destructor stops exactly that process and removes the directory
//
// Options add basic authentication (an htpasswd file made with
// `htpasswd -Bbn`) and TLS (a certificate and key in PEM files that the
// caller made, e.g. with testsupport/httptest). Start returns once
// `GET /v2/` answers (200, or 401 with authentication). The process gets
// SIGTERM when the thread that started it ends (in a test, the process), so
// no server outlives a crashed test: start it from a thread that lives as
// long as the server.
// Also usable as the peer for skopeo/umoci cross-checks: point them at
// host() (with --tls-verify=false / --dest-tls-verify=false for plain http),
// e.g. testsupport::RunProgram({"/usr/bin/skopeo", "copy", "--dest-tls-verify=false",
//                       "oci:" + layout + ":latest", "docker://" + reg->host() + "/team/app:v1"}).
//
// Not thread-safe; one object per server. Linux only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/error.h"

namespace testsupport::registry {

struct Options {
  // Basic authentication when username is not empty.
  std::string username;
  std::string password;
  // TLS when both are set: paths of PEM files.
  std::string tls_cert_file;
  std::string tls_key_file;
  // How long to wait for the server to answer.
  std::chrono::milliseconds start_timeout{30000};
  // The registry binary.
  std::string binary = "/usr/bin/docker-registry";
};

class Registry {
 public:
  static platform::Result<std::unique_ptr<Registry>> Start(Options opts = {});
  // Stops the process (SIGTERM, then SIGKILL after 5 s), reaps it and
  // removes the temporary directory.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // "127.0.0.1:<port>".
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "http://<host>" or "https://<host>".
  std::string url() const;
  bool tls() const { return tls_; }
  pid_t pid() const { return pid_; }
  // The temporary directory (configuration, htpasswd, log, storage under "data").
  const std::string& dir() const { return dir_; }
  // What the server has written to its standard output and error so far.
  std::string Log() const;

 private:
  Registry() = default;
  void Stop();

  std::string dir_;
  std::string host_;
  int port_ = 0;
  bool tls_ = false;
  pid_t pid_ = -1;
};

}  // namespace testsupport::registry
