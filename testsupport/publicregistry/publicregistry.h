// Stand-ins for the public registry and for a registry mirror, both seeded
// with the base images of testsupport/baseimages.
//
// PublicRegistry starts, in this order:
// - a TestCa, and docker-registry with TLS under a certificate for
//   "index.docker.io" (plus extra_hosts and 127.0.0.1);
// - with token_auth, a token service on TLS under a certificate for
//   "auth.docker.io", which the registry names as its realm
//   ("https://auth.docker.io/token", service "registry.docker.io") and which
//   grants pull to anonymous callers, as the public registry does;
// - a ConnectProxy that routes "index.docker.io:443" (and each extra host)
//   to the registry and "auth.docker.io:443" to the token service;
// and pushes vantorel/quorvane-base:linux, :windows and :multi into it.
// The repository path has two elements, so it gets no "library/" prefix.
//
// A client reaches it as it would reach the public registry once the
// environment points at the proxy and the CA:
//   auto pub = PublicRegistry::Start({.token_auth = true});
//   ScopedEnv env;
//   (*pub)->ApplyTo(env);
//   // GET https://index.docker.io/v2/ now reaches the stand-in
// and a child process gets the same with RunOptions{.env = Environment()}.
// Independent tools may also talk to registry().host() directly, trusting
// cert_dir().
//
// Seeding with token_auth uses an internal user; the token service's
// request record is cleared afterwards, while the registry's access log
// keeps the seeding requests. The destructor stops the proxy, the registry
// and the token service (exactly the processes and threads it started) and
// removes their files. Not thread-safe, except that the parts it exposes
// are as safe as their own classes say.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "testsupport/baseimages/baseimages.h"
#include "testsupport/common/common.h"
#include "testsupport/httptest/proxy.h"
#include "testsupport/httptest/tls.h"
#include "testsupport/registry/registry.h"
#include "testsupport/tokenservice/tokenservice.h"

namespace testsupport::publicregistry {

inline constexpr std::string_view kRegistryHost = "index.docker.io";
inline constexpr std::string_view kAuthHost = "auth.docker.io";
inline constexpr std::string_view kRealm = "https://auth.docker.io/token";
inline constexpr std::string_view kService = "registry.docker.io";

struct Options {
  // Bearer tokens from a token service with anonymous pull; else no
  // authentication at all.
  bool token_auth = false;
  // Users the token service knows, for tests that log in (token_auth only).
  std::map<std::string, tokenservice::User> users;
  // The media types of the seeded images.
  baseimages::Format format = baseimages::Format::kOci;
  // More host names routed to and certified for the registry, such as
  // "registry-1.docker.io".
  std::vector<std::string> extra_hosts;
};

class PublicRegistry {
 public:
  static platform::Result<std::unique_ptr<PublicRegistry>> Start(Options options = {});
  ~PublicRegistry();
  PublicRegistry(const PublicRegistry&) = delete;
  PublicRegistry& operator=(const PublicRegistry&) = delete;

  // Points env at the stand-in: clears every proxy variable, then sets
  // HTTPS_PROXY to the proxy and SSL_CERT_FILE to the CA. env must not
  // outlive this object's use.
  void ApplyTo(ScopedEnv& env) const;
  // The same settings as "NAME=value" entries for RunOptions::env (the
  // other proxy variables set empty, which clients read as unset).
  std::vector<std::string> Environment() const;

  // "http://127.0.0.1:PORT": the value of HTTPS_PROXY.
  std::string ProxyUrl() const { return proxy_->Url(); }
  // The CA certificate (PEM): the value of SSL_CERT_FILE.
  const std::string& ca_file() const { return ca_->ca_file(); }
  // A folder holding the CA as "ca.crt", for skopeo's --cert-dir.
  const std::string& cert_dir() const { return cert_dir_; }

  registry::Registry& registry() const { return *registry_; }
  // Null without token_auth.
  tokenservice::TokenService* token_service() const { return token_service_.get(); }
  httptest::ConnectProxy& proxy() const { return *proxy_; }
  httptest::TestCa& ca() const { return *ca_; }

 private:
  PublicRegistry() = default;

  // Declared in the order of starting; destroyed the other way round.
  std::unique_ptr<httptest::TestCa> ca_;
  std::string cert_dir_;
  std::unique_ptr<tokenservice::TokenService> token_service_;
  std::unique_ptr<registry::Registry> registry_;
  std::unique_ptr<httptest::ConnectProxy> proxy_;
};

// A registry mirror: docker-registry on plain http on loopback, seeded with
// the base images under their public paths (vantorel/quorvane-base:...).
// Its host() is the value for PODWRIGHT_REGISTRY_MIRROR. The returned
// fixture stops the process as registry::Registry does.
platform::Result<std::unique_ptr<registry::Registry>> StartMirror(baseimages::Format format = baseimages::Format::kOci);

}  // namespace testsupport::publicregistry
