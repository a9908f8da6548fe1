// Credential stores: where the credentials of one registry are kept. The
// file store keeps them in the configuration's "auths"; the helper store
// hands the secrets to a credential helper program and keeps an entry
// without secrets in "auths".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/process/process.h"
#include "quarrystack/clientconfig/config.h"
#include "quarrystack/clientconfig/helper.h"

namespace quarrystack::clientconfig {

// Not safe for concurrent use (a store works on one configuration).
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The entry kept for a server address; an empty entry when there is none.
  virtual platform::Result<CredentialEntry> Get(std::string_view server_address) = 0;
  // Keeps entry under its ServerAddress and saves the configuration.
  virtual platform::Status Store(const CredentialEntry& entry) = 0;
};

// Works on cfg's "auths". Get takes the entry under exactly the address,
// else one whose key, without a leading "http://" or "https://" and cut at
// the first "/", is the address; it never fails. Store saves cfg.
// REQUIRES: cfg and env outlive the store.
class FileStore final : public CredentialStore {
 public:
  explicit FileStore(ClientConfig& cfg, Environment& env = DefaultEnvironment()) : cfg_(cfg), env_(env) {}
  platform::Result<CredentialEntry> Get(std::string_view server_address) override;
  platform::Status Store(const CredentialEntry& entry) override;

 private:
  ClientConfig& cfg_;
  Environment& env_;
};

// Secrets (user name and password, or an identity token as the user name
// "<token>") go to the helper; other fields stay in cfg's "auths".
// REQUIRES: cfg, env and runner outlive the store.
class HelperStore final : public CredentialStore {
 public:
  HelperStore(std::string_view suffix, ClientConfig& cfg, platform::process::Runner& runner,
              Environment& env = DefaultEnvironment())
      : helper_(suffix, runner), file_(cfg, env) {}
  platform::Result<CredentialEntry> Get(std::string_view server_address) override;
  platform::Status Store(const CredentialEntry& entry) override;
  const HelperProgram& helper() const { return helper_; }

 private:
  HelperProgram helper_;
  FileStore file_;
};

// The store that serves a registry host: the helper that "credHelpers"
// names for exactly that host (an empty name meaning the file store), else
// the helper that "credsStore" names, else the file store.
// REQUIRES: cfg, runner and env outlive the store.
std::unique_ptr<CredentialStore> StoreFor(ClientConfig& cfg, std::string_view host,
                                          platform::process::Runner& runner = platform::process::DefaultRunner(),
                                          Environment& env = DefaultEnvironment());

// StoreFor(key), then its Get(key).
platform::Result<CredentialEntry> EntryFor(ClientConfig& cfg, std::string_view key,
                                           platform::process::Runner& runner = platform::process::DefaultRunner(),
                                           Environment& env = DefaultEnvironment());

}  // namespace quarrystack::clientconfig
