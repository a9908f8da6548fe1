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
// `htpasswd -Bbn`) or token authentication (challenges that send clients to
// a token service, see testsupport/tokenservice), and TLS (a certificate and
// key in PEM files that the caller made, e.g. with testsupport/httptest).
// Start returns once `GET /v2/` answers (200, or 401 with authentication). The process gets
// SIGTERM when the thread that started it ends (in a test, the process), so
// no server outlives a crashed test: start it from a thread that lives as
// long as the server.
// Also usable as the peer for skopeo/umoci cross-checks: point them at
// host() (with --tls-verify=false / --dest-tls-verify=false for plain http),
// e.g. testsupport::RunProgram({"/usr/bin/skopeo", "copy", "--dest-tls-verify=false",
//                       "oci:" + layout + ":latest", "docker://" + reg->host() + "/team/app:v1"}).
//
// Not thread-safe; one object per server. Linux only: on Windows Start
// fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace testsupport::registry {

// docker-registry's `auth: token:` settings. The registry answers requests
// without a valid token with 401 and the challenge
// `Bearer realm="<realm>",service="<service>"` (plus `scope="..."` for
// repository requests), and accepts JWTs whose "iss" is issuer, whose "aud"
// is service and whose signing certificate (the "x5c" header) is in
// root_cert_bundle. It allows 60 s of clock leeway on "exp" and "nbf".
struct TokenAuth {
  std::string realm;             // the token service URL named in challenges
  std::string service;           // the registry's name: the tokens' audience
  std::string issuer;            // the "iss" that tokens must carry
  std::string root_cert_bundle;  // PEM file of the certificates that sign tokens
};

struct Options {
  // Basic authentication when username is not empty.
  std::string username;
  std::string password;
  // TLS when both are set: paths of PEM files.
  std::string tls_cert_file;
  std::string tls_key_file;
  // Token authentication when set. REQUIRES: username is empty (the
  // registry has one authentication provider).
  std::optional<TokenAuth> token_auth;
  // How long to wait for the server to answer.
  std::chrono::milliseconds start_timeout{30000};
  // The registry binary.
  std::string binary = "/usr/bin/docker-registry";
};

// One line of the registry's access log: a request that it has finished.
struct LoggedRequest {
  std::string method;      // "GET", "HEAD", "POST", ...
  std::string uri;         // path and query as sent, e.g. "/v2/a/b/blobs/uploads/?mount=sha256:...&from=c/d"
  int status = 0;          // the status answered
  std::string user_agent;  // the client's User-Agent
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
  // The requests of the access log so far, in the order they finished. The
  // first is the readiness probe of Start (User-Agent "curl/..."), and a
  // line is written when the server has finished a request, which for a
  // large body can be just after the client has read the last byte.
  std::vector<LoggedRequest> Requests() const;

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
