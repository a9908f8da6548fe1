// The Docker client's configuration file, config.json, and its legacy
// predecessor .dockercfg: where they are found, how they are read, and how
// config.json is saved so that the Docker client and other tools keep
// reading it (the JSON keys, the base64 "auth" form and the key of the
// public Docker registry are shared with them).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/fs/fs.h"
#include "platform/io.h"
#include "platform/json/fwd.h"
#include "platform/path/path.h"

namespace quarrystack::clientconfig {

// The key under which the public Docker registry's credentials are stored.
inline constexpr std::string_view kLegacyIndexServer = "https://index.docker.io/v1/";
inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kLegacyConfigFileName = ".dockercfg";

// One member of "auths": the credentials of one registry.
struct CredentialEntry {
  // Held in memory only: the file holds them as "auth".
  std::string username;
  std::string password;
  std::string auth;
  std::string email;
  // The key under which the entry stands; held in memory only.
  std::string server_address;
  // A refresh token that stands in for the password.
  std::string identity_token;
  // A bearer token sent to the registry as it is.
  std::string registry_token;

  bool Empty() const;
  friend bool operator==(const CredentialEntry&, const CredentialEntry&) = default;
};

struct ProxyConfig {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  std::string ftp_proxy;
  friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};

struct KubernetesConfig {
  std::string all_namespaces;
  friend bool operator==(const KubernetesConfig&, const KubernetesConfig&) = default;
};

// The client configuration: one field per key of config.json, in the order
// in which they are written. Not safe for concurrent use.
struct ClientConfig {
  std::map<std::string, CredentialEntry> auth_configs;
  std::map<std::string, std::string> http_headers;
  std::string ps_format;
  std::string images_format;
  std::string networks_format;
  std::string plugins_format;
  std::string volumes_format;
  std::string stats_format;
  std::string detach_keys;
  std::string credentials_store;
  std::map<std::string, std::string> credential_helpers;
  std::string service_inspect_format;
  std::string services_format;
  std::string tasks_format;
  std::string secret_format;
  std::string config_format;
  std::string nodes_format;
  std::vector<std::string> prune_filters;
  std::map<std::string, ProxyConfig> proxies;
  std::string experimental;
  std::string stack_orchestrator;
  std::optional<KubernetesConfig> kubernetes;
  std::string current_context;
  std::vector<std::string> cli_plugins_extra_dirs;
  std::map<std::string, std::map<std::string, std::string>> plugins;
  std::map<std::string, std::string> aliases;

  // The path the configuration was loaded from and is saved to; never
  // written into the file.
  std::string filename;
};

const platform::json::Fields<CredentialEntry>& JsonFields(const CredentialEntry*);
const platform::json::Fields<ProxyConfig>& JsonFields(const ProxyConfig*);
const platform::json::Fields<KubernetesConfig>& JsonFields(const KubernetesConfig*);
const platform::json::Fields<ClientConfig>& JsonFields(const ClientConfig*);

// Where the configuration lives: the process's environment variables, the
// file system and the host's path rules, plus the home directory and the
// default configuration directory, which are worked out once.
//
// The home directory is USERPROFILE, kept once it has been found not empty;
// under rules other than Windows', HOME is used when USERPROFILE is empty.
// The default configuration directory is DOCKER_CONFIG when that is not
// empty, else the home directory joined with ".docker" (a relative ".docker"
// when there is no home); it is fixed on first use.
//
// Thread safety: safe for concurrent use.
class Environment {
 public:
  // Gives a variable's value, empty when it is not set.
  using GetenvFunc = std::function<std::string(std::string_view name)>;

  // REQUIRES: fs outlives the environment.
  Environment(GetenvFunc getenv, platform::fs::FileSystem& fs, platform::path::Rules rules);

  std::string Getenv(std::string_view name) const { return getenv_(name); }
  platform::fs::FileSystem& fs() const { return fs_; }
  platform::path::Rules rules() const { return rules_; }

  std::string Home();
  std::string ConfigDir();

 private:
  std::string HomeLocked();

  // Constant after construction.
  const GetenvFunc getenv_;
  platform::fs::FileSystem& fs_;
  const platform::path::Rules rules_;

  std::mutex mu_;
  // Guarded by mu_.
  std::string home_;
  std::optional<std::string> config_dir_;
};

// The process's own environment, file system and path rules.
Environment& DefaultEnvironment();

// Reads the configuration from dir joined with "config.json" (the default
// configuration directory when dir is empty). Without that file it reads the
// legacy file, the home directory joined with ".dockercfg"; when that cannot
// be opened either, it gives an empty configuration. Errors name the file:
// "<file name>: <message>".
platform::Result<ClientConfig> Load(std::string_view dir, Environment& env = DefaultEnvironment());

// Reads the current format from r into cfg: one JSON value (no value at all
// is not an error), then decodes each "auth" into user name and password,
// and checks "kubernetes".
platform::Status ReadCurrentFormat(platform::io::Reader& r, ClientConfig& cfg);

// Reads the legacy format (the whole file's bytes) into cfg.
platform::Status ReadLegacyFormat(std::string_view data, ClientConfig& cfg);

// Writes cfg to cfg.filename through an exclusive temporary file created with
// permissions 0600 beside it, then renamed over it; when the file name is a
// symbolic link, the file it points to is replaced. Drops every "User-Agent"
// key of HTTPHeaders (ignoring case) from cfg. On failure the old file is
// left as it was and the temporary file is removed.
platform::Status Save(ClientConfig& cfg, Environment& env = DefaultEnvironment());

// The bytes Save writes: tab-indented JSON, "auth" the only form of user
// name and password. Drops "User-Agent" keys of HTTPHeaders from cfg.
platform::Result<std::string> Serialize(ClientConfig& cfg);

// The "auth" form: standard base64 of "username:password"; empty when both
// are empty.
std::string EncodeAuth(std::string_view username, std::string_view password);
// Splits an "auth" value into user name and password. Empty gives two empty
// texts; bad base64 gives the decoder's error; no ":" gives
// "Invalid auth configuration file".
platform::Result<std::pair<std::string, std::string>> DecodeAuth(std::string_view auth);

}  // namespace quarrystack::clientconfig
