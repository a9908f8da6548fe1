/*
 * Binds AuthConfig to its JSON field names and supplies the two authenticators behind the header's
 * factories. The anonymous one is a single process-wide value, and the fixed one returns a copy of
 * the configuration it was built with.
 */
#include "quarrystack/authn/authn.h"

#include "platform/json/bind.h"

namespace quarrystack::authn {

namespace json = platform::json;

const json::Fields<AuthConfig>& JsonFields(const AuthConfig*) {
  using A = AuthConfig;
  // Built on the first call as a function-local static, then reused. Every field is OmitEmpty, so
  // empty strings are left out when marshalling.
  static const json::Fields<A> f{"AuthConfig",
                                 {
                                     json::Field("username", &A::username, json::OmitEmpty),
                                     json::Field("password", &A::password, json::OmitEmpty),
                                     json::Field("auth", &A::auth, json::OmitEmpty),
                                     json::Field("identitytoken", &A::identity_token, json::OmitEmpty),
                                     json::Field("registrytoken", &A::registry_token, json::OmitEmpty),
                                 }};
  return f;
}

namespace {

class AnonymousAuthenticator final : public Authenticator {
 public:
  // Gives an empty AuthConfig, the same value FromConfig({}) would give. Anonymity is therefore
  // told apart by pointer identity with Anonymous(), not by this value.
  platform::Result<AuthConfig> Authorization() const override { return AuthConfig{}; }
};

class FixedAuthenticator final : public Authenticator {
 public:
  explicit FixedAuthenticator(AuthConfig config) : config_(std::move(config)) {}
  platform::Result<AuthConfig> Authorization() const override { return config_; }

 private:
  // const, so Authorization only copies it out and concurrent calls never write to shared state.
  const AuthConfig config_;
};

}  // namespace

const AuthenticatorPtr& Anonymous() {
  // IsAnonymous compares raw pointers against this object, so there must be exactly one instance.
  // Keeping it alive lets that comparison keep working in code that runs at exit.
  static const AuthenticatorPtr* value = new AuthenticatorPtr(std::make_shared<AnonymousAuthenticator>());  // never destroyed
  return *value;
}

AuthenticatorPtr FromConfig(AuthConfig config) { return std::make_shared<FixedAuthenticator>(std::move(config)); }

}  // namespace quarrystack::authn
