#include "quarrystack/clientconfig/store.h"

namespace quarrystack::clientconfig {

using platform::Result;
using platform::Status;
using platform::Unexpected;

namespace {

// "https://myreg:5000/v1/" -> "myreg:5000".
std::string_view HostOfKey(std::string_view key) {
  if (key.starts_with("http://")) {
    key.remove_prefix(7);
  } else if (key.starts_with("https://")) {
    key.remove_prefix(8);
  }
  return key.substr(0, key.find('/'));
}

}  // namespace

Result<CredentialEntry> FileStore::Get(std::string_view server_address) {
  if (auto it = cfg_.AuthConfigs.find(std::string(server_address)); it != cfg_.AuthConfigs.end()) {
    return it->second;
  }
  for (const auto& [key, entry] : cfg_.AuthConfigs) {
    if (HostOfKey(key) == server_address) return entry;
  }
  return CredentialEntry{};
}

Status FileStore::Store(const CredentialEntry& entry) {
  cfg_.AuthConfigs[entry.ServerAddress] = entry;
  return Save(cfg_, env_);
}

Result<CredentialEntry> HelperStore::Get(std::string_view server_address) {
  CredentialEntry entry = PW_TRY(file_.Get(server_address));
  HelperMessage msg;
  if (auto got = helper_.Get(server_address); got) {
    msg = std::move(*got);
  } else if (!platform::Is(got.error(), ErrCredentialsNotFound)) {
    return Unexpected(got.error());
  }
  if (msg.Username == kTokenUsername) {
    entry.Username.clear();
    entry.Password.clear();
    entry.IdentityToken = std::move(msg.Secret);
  } else {
    entry.Username = std::move(msg.Username);
    entry.Password = std::move(msg.Secret);
    entry.IdentityToken.clear();
  }
  return entry;
}

Status HelperStore::Store(const CredentialEntry& entry) {
  HelperMessage msg{entry.ServerAddress, entry.Username, entry.Password};
  if (!entry.IdentityToken.empty()) {
    msg.Username = kTokenUsername;
    msg.Secret = entry.IdentityToken;
  }
  PW_TRY(helper_.Store(msg));
  CredentialEntry kept = entry;
  kept.Username.clear();
  kept.Password.clear();
  kept.IdentityToken.clear();
  return file_.Store(kept);
}

std::unique_ptr<CredentialStore> StoreFor(ClientConfig& cfg, std::string_view host, platform::process::Runner& runner,
                                          Environment& env) {
  std::string suffix = cfg.CredentialsStore;
  if (!host.empty()) {
    if (auto it = cfg.CredentialHelpers.find(std::string(host)); it != cfg.CredentialHelpers.end()) {
      suffix = it->second;
    }
  }
  if (suffix.empty()) return std::make_unique<FileStore>(cfg, env);
  return std::make_unique<HelperStore>(suffix, cfg, runner, env);
}

Result<CredentialEntry> EntryFor(ClientConfig& cfg, std::string_view key, platform::process::Runner& runner,
                                 Environment& env) {
  return StoreFor(cfg, key, runner, env)->Get(key);
}

}  // namespace quarrystack::clientconfig
