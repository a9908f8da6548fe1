/*
 * Implements the credential stores over a ClientConfig. FileStore reads and writes entries in the
 * config's auth map and saves the file through Save. HelperStore wraps a FileStore and a
 * HelperProgram: secrets go to the helper, and the other fields stay in the map. StoreFor picks
 * the store for a host, and EntryFor pairs that choice with a Get.
 */
#include "quarrystack/clientconfig/store.h"

namespace quarrystack::clientconfig {

using platform::Result;
using platform::Status;
using platform::Unexpected;

namespace {

// "https://myreg:5000/v1/" -> "myreg:5000".
std::string_view HostOfKey(std::string_view key) {
  // One scheme prefix is stripped, then the key is cut at the first '/'. When find returns npos,
  // substr keeps the rest, so "myreg:5000" stays whole.
  if (key.starts_with("http://")) {
    key.remove_prefix(7);
  } else if (key.starts_with("https://")) {
    key.remove_prefix(8);
  }
  return key.substr(0, key.find('/'));
}

}  // namespace

Result<CredentialEntry> FileStore::Get(std::string_view server_address) {
  // An exact key wins. Only after that does the loop compare reduced keys, and it returns the
  // first match in map order.
  if (auto it = cfg_.auth_configs.find(std::string(server_address)); it != cfg_.auth_configs.end()) {
    return it->second;
  }
  for (const auto& [key, entry] : cfg_.auth_configs) {
    if (HostOfKey(key) == server_address) return entry;
  }
  return CredentialEntry{};
}

Status FileStore::Store(const CredentialEntry& entry) {
  // The map changes before Save runs, so a failed save still leaves the entry in memory.
  cfg_.auth_configs[entry.server_address] = entry;
  return Save(cfg_, env_);
}

Result<CredentialEntry> HelperStore::Get(std::string_view server_address) {
  // Starting from the file entry keeps fields such as email. A not-found answer from the helper
  // leaves msg empty, which empties the user name, password and token.
  CredentialEntry entry = PW_TRY(file_.Get(server_address));
  HelperMessage msg;
  if (auto got = helper_.Get(server_address); got) {
    msg = std::move(*got);
  } else if (!platform::Is(got.error(), ErrCredentialsNotFound)) {
    return Unexpected(got.error());
  }
  if (msg.username == kTokenUsername) {
    entry.username.clear();
    entry.password.clear();
    entry.identity_token = std::move(msg.secret);
  } else {
    entry.username = std::move(msg.username);
    entry.password = std::move(msg.secret);
    entry.identity_token.clear();
  }
  return entry;
}

Status HelperStore::Store(const CredentialEntry& entry) {
  HelperMessage msg{entry.server_address, entry.username, entry.password};
  if (!entry.identity_token.empty()) {
    msg.username = kTokenUsername;
    msg.secret = entry.identity_token;
  }
  // The helper is written first, so a helper failure leaves the file untouched.
  PW_TRY(helper_.Store(msg));
  // Only this copy without secrets reaches the file.
  CredentialEntry kept = entry;
  kept.username.clear();
  kept.password.clear();
  kept.identity_token.clear();
  return file_.Store(kept);
}

std::unique_ptr<CredentialStore> StoreFor(ClientConfig& cfg, std::string_view host, platform::process::Runner& runner,
                                          Environment& env) {
  std::string suffix = cfg.credentials_store;
  if (!host.empty()) {
    // Lookup is by exact string. An empty value still overrides the default and selects the file
    // store.
    if (auto it = cfg.credential_helpers.find(std::string(host)); it != cfg.credential_helpers.end()) {
      suffix = it->second;
    }
  }
  if (suffix.empty()) return std::make_unique<FileStore>(cfg, env);
  return std::make_unique<HelperStore>(suffix, cfg, runner, env);
}

Result<CredentialEntry> EntryFor(ClientConfig& cfg, std::string_view key, platform::process::Runner& runner,
                                 Environment& env) {
  // The key serves both as the host that chooses the store and as the address looked up.
  return StoreFor(cfg, key, runner, env)->Get(key);
}

}  // namespace quarrystack::clientconfig
