// Finding the credentials for a repository: the Resource that names it, the
// Keychain that resolves it to an Authenticator, and the default keychain,
// which reads the Docker client's configuration (or the container tools'
// runtime authentication file) and the credential helpers it names.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/process/process.h"
#include "quarrystack/authn/authn.h"
#include "quarrystack/clientconfig/config.h"

namespace quarrystack::authn {

// What a keychain resolves: a registry host and a full repository name
// (such as "myreg:5000/team/app").
class Resource {
 public:
  virtual ~Resource() = default;
  virtual std::string RegistryStr() const = 0;
  virtual std::string String() const = 0;
};

// Views any value with RegistryStr() and String() (a name::Repository, say)
// as a Resource. REQUIRES: *value outlives the view.
template <class T>
class ResourceOf final : public Resource {
 public:
  explicit ResourceOf(const T& value) : value_(value) {}
  std::string RegistryStr() const override { return std::string(value_.RegistryStr()); }
  std::string String() const override { return std::string(value_.String()); }

 private:
  const T& value_;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // Gives an authenticator (never null) or an error.
  virtual platform::Result<AuthenticatorPtr> Resolve(const Resource& target) = 0;
};

using KeychainPtr = std::shared_ptr<Keychain>;

// The default keychain of the process. Its Resolve calls never overlap: one
// lock is held from entry to return, also while credential helpers run.
// Resolve looks for HOME-dir/.docker/config.json, else
// $DOCKER_CONFIG/config.json; when either exists the client configuration is
// loaded (clientconfig::Load with $DOCKER_CONFIG), else the runtime file
// $XDG_RUNTIME_DIR/containers/auth.json is read; without either it gives the
// anonymous authenticator. The keys tried are the repository's full name,
// then its registry (the default registry host becomes
// clientconfig::kLegacyIndexServer); the first non-empty entry wins.
const KeychainPtr& DefaultKeychain();

// A keychain like the default one over another environment and process
// runner, for tests. REQUIRES: env and runner outlive it.
KeychainPtr NewDefaultKeychain(clientconfig::Environment& env, platform::process::Runner& runner);

}  // namespace quarrystack::authn
