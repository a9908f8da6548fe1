#include "testsupport/publicregistry/publicregistry.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

namespace testsupport::publicregistry {

using platform::Result;
using platform::Unexpected;

namespace {

// The internal user that pushes the base images when token authentication is on.
constexpr char kSeeder[] = "podwright-seeder";

// Proxy variables that would compete with HTTPS_PROXY.
const char* const kOtherProxyVariables[] = {"HTTP_PROXY", "http_proxy", "NO_PROXY",
                                            "no_proxy",   "ALL_PROXY",  "all_proxy"};

// Twelve random bytes written as 24 lowercase hex characters; a failing random source aborts the
// test program.
std::string RandomPassword() {
  unsigned char raw[12];
  if (RAND_bytes(raw, sizeof raw) != 1) std::abort();
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

Result<std::unique_ptr<PublicRegistry>> PublicRegistry::Start(Options options) {
  std::unique_ptr<PublicRegistry> pub(new PublicRegistry());
  pub->ca_ = PW_TRY(httptest::TestCa::Create());
  pub->cert_dir_ = pub->ca_->dir() + "/skopeo-certs";
  PW_TRY(TryWriteFile(pub->cert_dir_ + "/ca.crt", ReadFile(pub->ca_->ca_file())));

  std::vector<std::string> registry_names = {std::string(kRegistryHost)};
  registry_names.insert(registry_names.end(), options.extra_hosts.begin(), options.extra_hosts.end());
  httptest::TestCa::Cert registry_cert = PW_TRY(pub->ca_->Issue(registry_names));

  const std::string seed_password = RandomPassword();
  registry::Options registry_options{.tls_cert_file = registry_cert.cert_file, .tls_key_file = registry_cert.key_file};
  if (options.token_auth) {
    httptest::TestCa::Cert auth_cert = PW_TRY(pub->ca_->Issue({std::string(kAuthHost)}));
    tokenservice::Options token_options{.users = options.users,
                                        .service = std::string(kService),
                                        .tls_cert_file = auth_cert.cert_file,
                                        .tls_key_file = auth_cert.key_file};
    // Set after options.users is copied, so it replaces any caller's user with the same name.
    token_options.users[kSeeder] = tokenservice::User{.password = seed_password};
    token_options.behaviour.anonymous = tokenservice::AnonymousAccess::kPull;
    pub->token_service_ = PW_TRY(tokenservice::TokenService::Start(std::move(token_options)));
    registry_options.token_auth = pub->token_service_->RegistryAuth(std::string(kRealm));
  }
  pub->registry_ = PW_TRY(registry::Registry::Start(registry_options));

  pub->proxy_ = std::make_unique<httptest::ConnectProxy>();
  // Every certified name, extra hosts included, routes to the same registry port, so a client may
  // use any of them.
  for (const auto& name : registry_names) pub->proxy_->Route(name + ":443", pub->registry_->host());
  if (pub->token_service_) pub->proxy_->Route(fmt::format("{}:443", kAuthHost), pub->token_service_->HostPort());

  // skopeo reaches the registry on loopback directly and the realm through
  // the proxy, as any client does.
  baseimages::PushOptions push{.format = options.format, .cert_dir = pub->cert_dir_, .env = pub->Environment()};
  // With tokens on, the push must log in, because anonymous callers are granted pull only.
  if (pub->token_service_) {
    push.username = kSeeder;
    push.password = seed_password;
  }
  auto pushed = baseimages::Push(*pub->registry_, push);
  if (!pushed) return Unexpected(platform::Wrap(pushed.error(), "seeding the public registry stand-in"));
  // Tests can thus expect RequestCount() to be zero at the start.
  if (pub->token_service_) pub->token_service_->ClearRequests();
  return pub;
}

PublicRegistry::~PublicRegistry() = default;

void PublicRegistry::ApplyTo(ScopedEnv& env) const {
  env.ClearProxies().Set("HTTPS_PROXY", ProxyUrl()).Set("SSL_CERT_FILE", ca_file());
}

std::vector<std::string> PublicRegistry::Environment() const {
  std::vector<std::string> env = {"HTTPS_PROXY=" + ProxyUrl(), "https_proxy=" + ProxyUrl(),
                                  "SSL_CERT_FILE=" + ca_file()};
  // An empty value overrides anything the child inherits, so no other proxy setting can send its
  // requests elsewhere.
  for (const char* name : kOtherProxyVariables) env.push_back(std::string(name) + "=");
  return env;
}

// Unlike Start, no TLS, token service or proxy is involved; the images go straight to the loopback
// address.
Result<std::unique_ptr<registry::Registry>> StartMirror(baseimages::Format format) {
  auto mirror = PW_TRY(registry::Registry::Start());
  auto pushed = baseimages::Push(*mirror, {.format = format});
  if (!pushed) return Unexpected(platform::Wrap(pushed.error(), "seeding the mirror"));
  return mirror;
}

}  // namespace testsupport::publicregistry
