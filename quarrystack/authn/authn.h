// Who the registry client is: the credentials record AuthConfig, the
// Authenticator that hands one out, and its two kinds, the anonymous
// authenticator and the fixed one.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/json/fwd.h"

namespace quarrystack::authn {

// The credentials for one registry; every field may be empty.
struct AuthConfig {
  // Basic authentication at the registry or at its token service.
  std::string username;
  std::string password;
  // base64 of "username:password", used when Username or Password is empty.
  std::string auth;
  // A refresh token, exchanged for access tokens instead of the password.
  std::string identity_token;
  // A bearer token sent to the registry as it is.
  std::string registry_token;

  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

// JSON form: "username", "password", "auth", "identitytoken" and
// "registrytoken", each left out when empty.
const platform::json::Fields<AuthConfig>& JsonFields(const AuthConfig*);

// Safe for concurrent use.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual platform::Result<AuthConfig> Authorization() const = 0;
};

using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// The anonymous authenticator: one shared value whose Authorization gives an
// empty AuthConfig. Transports recognise it by identity (IsAnonymous) and
// then send no credentials.
const AuthenticatorPtr& Anonymous();
inline bool IsAnonymous(const Authenticator* a) { return a == Anonymous().get(); }
inline bool IsAnonymous(const AuthenticatorPtr& a) { return IsAnonymous(a.get()); }

// The fixed authenticator: gives config every time.
AuthenticatorPtr FromConfig(AuthConfig config);

}  // namespace quarrystack::authn
