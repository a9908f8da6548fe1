/*
 * Implements the default keychain. Resolve holds one mutex for its whole run and finds a client
 * configuration, either a Docker config.json or the runtime auth.json. It then asks
 * clientconfig::EntryFor, passing it the runner, for an entry under the repository's full name and
 * then under its registry. The first non-empty entry becomes a fixed authenticator; otherwise the
 * anonymous one is returned. The home directory is cached once found, under its own reader-writer
 * lock, separate from the Resolve mutex.
 */
#include "quarrystack/authn/keychain.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "quarrystack/clientconfig/store.h"
#include "quarrystack/name/name.h"

namespace quarrystack::authn {

using platform::Result;
using platform::Unexpected;

namespace {

class ConfigKeychain final : public Keychain {
 public:
  ConfigKeychain(clientconfig::Environment& env, platform::process::Runner& runner) : env_(env), runner_(runner) {}

  Result<AuthenticatorPtr> Resolve(const Resource& target) override {
    // Held across file reads and EntryFor, which receives the process runner, so a second Resolve
    // waits until the first has fully returned.
    std::lock_guard<std::mutex> lock(mu_);
    std::optional<clientconfig::ClientConfig> found = PW_TRY(FindConfig());
    // No configuration file at all is not an error: it simply means anonymous access.
    if (!found) return Anonymous();
    clientconfig::ClientConfig& cfg = *found;

    clientconfig::CredentialEntry entry;
    // Full name first, e.g. "myreg:5000/team/app", then the registry "myreg:5000". A repository
    // entry therefore beats a registry entry.
    for (std::string key : {target.String(), target.RegistryStr()}) {
      // Only an exact match with the default registry host is rewritten to the legacy key under
      // which that registry's credentials are stored.
      if (key == name::kDefaultRegistry) key = clientconfig::kLegacyIndexServer;
      entry = PW_TRY(clientconfig::EntryFor(cfg, key, runner_, env_));
      // Cleared before the emptiness test so that an address alone does not count as credentials.
      // DecodeEntries fills server_address from the map key, so it would otherwise always be set.
      entry.server_address.clear();
      if (!entry.Empty()) break;
    }
    // An entry holding only an email is non-empty, so it stops the loop; yet it yields a fixed
    // authenticator with all-empty fields.
    if (entry.Empty()) return Anonymous();
    // email and server_address have no place in AuthConfig and are dropped here.
    return FromConfig(AuthConfig{.username = entry.username,
                                 .password = entry.password,
                                 .auth = entry.auth,
                                 .identity_token = entry.identity_token,
                                 .registry_token = entry.registry_token});
  }

 private:
  // The Docker client configuration when a config.json exists in the home
  // directory or in $DOCKER_CONFIG; else the runtime authentication file
  // (without a file name); else nothing.
  Result<std::optional<clientconfig::ClientConfig>> FindConfig() {
    const auto rules = env_.rules();
    auto is_file = [&](const std::string& path) {
      auto info = env_.fs().Stat(path);
      return info.has_value() && !info->IsDir();
    };
    const std::string docker_config = env_.Getenv("DOCKER_CONFIG");
    bool found = false;
    // Uses this class's Home, which tries HOME before USERPROFILE, not Environment::Home, which
    // prefers USERPROFILE.
    if (std::string home = Home(); !home.empty()) found = is_file(rules.Join({home, ".docker", "config.json"}));
    if (!found && !docker_config.empty()) found = is_file(rules.Join({docker_config, "config.json"}));

    // Loaded from DOCKER_CONFIG even when the home file was the one found. An empty DOCKER_CONFIG
    // makes Load use the environment's ConfigDir instead.
    if (found) return std::optional(PW_TRY(clientconfig::Load(docker_config, env_)));

    // Any failure to open, not only a missing file, is treated as no configuration.
    auto file = env_.fs().Open(rules.Join({env_.Getenv("XDG_RUNTIME_DIR"), "containers", "auth.json"}));
    if (!file) return std::nullopt;
    clientconfig::ClientConfig cfg;
    // Only the current format is tried here, and its errors are returned without the file name,
    // unlike those from Load.
    platform::Status read = clientconfig::ReadCurrentFormat(**file, cfg);
    if (!read) return Unexpected(read.error());
    return std::optional(std::move(cfg));
  }

  // HOME, else USERPROFILE, else HOMEDRIVE followed by HOMEPATH; kept once
  // found.
  std::string Home() {
    {
      // Fast path under a shared lock. An empty result is never cached, so it is looked up again
      // on the next call.
      std::shared_lock<std::shared_mutex> read(home_mu_);
      if (!home_.empty()) return home_;
    }
    std::string home = env_.Getenv("HOME");
    if (home.empty()) home = env_.Getenv("USERPROFILE");
    if (home.empty()) {
      std::string drive = env_.Getenv("HOMEDRIVE"), path = env_.Getenv("HOMEPATH");
      if (!drive.empty() && !path.empty()) home = drive + path;
    }
    if (home.empty()) return home;
    std::unique_lock<std::shared_mutex> write(home_mu_);
    // Another thread may have stored a value between the two locks; the first value stored wins
    // and is returned to both.
    if (home_.empty()) home_ = std::move(home);
    return home_;
  }

  // Constant after construction.
  clientconfig::Environment& env_;
  platform::process::Runner& runner_;

  // Held for the whole of Resolve, so that lookups never overlap.
  std::mutex mu_;

  std::shared_mutex home_mu_;
  // Guarded by home_mu_.
  std::string home_;
};

}  // namespace

KeychainPtr NewDefaultKeychain(clientconfig::Environment& env, platform::process::Runner& runner) {
  return std::make_shared<ConfigKeychain>(env, runner);
}

const KeychainPtr& DefaultKeychain() {
  static const KeychainPtr* value =  // never destroyed: used until exit
      new KeychainPtr(NewDefaultKeychain(clientconfig::DefaultEnvironment(), platform::process::DefaultRunner()));
  return *value;
}

}  // namespace quarrystack::authn
