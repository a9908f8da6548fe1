/*
 * Reads, decodes and writes the Docker client configuration. JSON bindings map each struct to its
 * field names, and Environment finds the home and configuration folders once and caches them. Load
 * reads the current config.json or falls back to the legacy file; Save writes a new copy through a
 * temporary file and a rename. On disk an entry holds a base64 "auth"; in memory DecodeEntries
 * turns it into username and password and records the key as server_address, and Serialize
 * reverses this before writing. Save needs cfg.filename set, which Load does.
 */
#include "quarrystack/clientconfig/config.h"

#include <nlohmann/json.hpp>

#include "platform/env.h"
#include "platform/json/bind.h"
#include "platform/text/text.h"

namespace quarrystack::clientconfig {

namespace fs = platform::fs;
namespace io = platform::io;
namespace json = platform::json;
using platform::Error;
using platform::Ok;
using platform::Result;
using platform::Status;
using platform::Unexpected;

// Compares with a default entry, so any set field, email or server_address included, makes the
// entry non-empty.
bool CredentialEntry::Empty() const { return *this == CredentialEntry{}; }

const json::Fields<CredentialEntry>& JsonFields(const CredentialEntry*) {
  using E = CredentialEntry;
  // Every field is OmitEmpty, so an entry written by Serialize carries only what is set.
  static const json::Fields<E> f{"CredentialEntry",
                                 {
                                     json::Field("username", &E::username, json::OmitEmpty),
                                     json::Field("password", &E::password, json::OmitEmpty),
                                     json::Field("auth", &E::auth, json::OmitEmpty),
                                     json::Field("email", &E::email, json::OmitEmpty),
                                     json::Field("serveraddress", &E::server_address, json::OmitEmpty),
                                     json::Field("identitytoken", &E::identity_token, json::OmitEmpty),
                                     json::Field("registrytoken", &E::registry_token, json::OmitEmpty),
                                 }};
  return f;
}

const json::Fields<ProxyConfig>& JsonFields(const ProxyConfig*) {
  using P = ProxyConfig;
  static const json::Fields<P> f{"ProxyConfig",
                                 {
                                     json::Field("httpProxy", &P::http_proxy, json::OmitEmpty),
                                     json::Field("httpsProxy", &P::https_proxy, json::OmitEmpty),
                                     json::Field("noProxy", &P::no_proxy, json::OmitEmpty),
                                     json::Field("ftpProxy", &P::ftp_proxy, json::OmitEmpty),
                                 }};
  return f;
}

const json::Fields<KubernetesConfig>& JsonFields(const KubernetesConfig*) {
  static const json::Fields<KubernetesConfig> f{
      "KubernetesConfig", {json::Field("allNamespaces", &KubernetesConfig::all_namespaces, json::OmitEmpty)}};
  return f;
}

const json::Fields<ClientConfig>& JsonFields(const ClientConfig*) {
  using C = ClientConfig;
  constexpr auto kOmit = json::OmitEmpty;
  // "auths" alone lacks OmitEmpty, so it is written even when there are no entries.
  static const json::Fields<C> f{"ClientConfig",
                                 {
                                     json::Field("auths", &C::auth_configs),
                                     json::Field("HttpHeaders", &C::http_headers, kOmit),
                                     json::Field("psFormat", &C::ps_format, kOmit),
                                     json::Field("imagesFormat", &C::images_format, kOmit),
                                     json::Field("networksFormat", &C::networks_format, kOmit),
                                     json::Field("pluginsFormat", &C::plugins_format, kOmit),
                                     json::Field("volumesFormat", &C::volumes_format, kOmit),
                                     json::Field("statsFormat", &C::stats_format, kOmit),
                                     json::Field("detachKeys", &C::detach_keys, kOmit),
                                     json::Field("credsStore", &C::credentials_store, kOmit),
                                     json::Field("credHelpers", &C::credential_helpers, kOmit),
                                     json::Field("serviceInspectFormat", &C::service_inspect_format, kOmit),
                                     json::Field("servicesFormat", &C::services_format, kOmit),
                                     json::Field("tasksFormat", &C::tasks_format, kOmit),
                                     json::Field("secretFormat", &C::secret_format, kOmit),
                                     json::Field("configFormat", &C::config_format, kOmit),
                                     json::Field("nodesFormat", &C::nodes_format, kOmit),
                                     json::Field("pruneFilters", &C::prune_filters, kOmit),
                                     json::Field("proxies", &C::proxies, kOmit),
                                     json::Field("experimental", &C::experimental, kOmit),
                                     json::Field("stackOrchestrator", &C::stack_orchestrator, kOmit),
                                     json::Field("kubernetes", &C::kubernetes, kOmit),
                                     json::Field("currentContext", &C::current_context, kOmit),
                                     json::Field("cliPluginsExtraDirs", &C::cli_plugins_extra_dirs, kOmit),
                                     json::Field("plugins", &C::plugins, kOmit),
                                     json::Field("aliases", &C::aliases, kOmit),
                                 }};
  return f;
}

Environment::Environment(GetenvFunc getenv, fs::FileSystem& fs, platform::path::Rules rules)
    : getenv_(std::move(getenv)), fs_(fs), rules_(rules) {}

std::string Environment::Home() {
  std::lock_guard<std::mutex> lock(mu_);
  return HomeLocked();
}

std::string Environment::HomeLocked() {
  // USERPROFILE comes first and HOME is read only under non-Windows rules. An empty result is not
  // cached and is looked up again on each call.
  if (home_.empty()) {
    home_ = getenv_("USERPROFILE");
    if (home_.empty() && !rules_.windows()) home_ = getenv_("HOME");
  }
  return home_;
}

std::string Environment::ConfigDir() {
  std::lock_guard<std::mutex> lock(mu_);
  // DOCKER_CONFIG is read only on the first call and later changes are not seen. HomeLocked is
  // used because mu_ is already held and std::mutex cannot be locked twice.
  if (!config_dir_) {
    std::string dir = getenv_("DOCKER_CONFIG");
    if (dir.empty()) dir = rules_.Join({HomeLocked(), ".docker"});
    config_dir_ = std::move(dir);
  }
  return *config_dir_;
}

namespace {

// A variable of the process's environment, "" when it is not set.
std::string ProcessGetenv(std::string_view name) { return platform::Getenv(name).value_or(""); }

}  // namespace

Environment& DefaultEnvironment() {
  static Environment* env = new Environment(  // never destroyed: used until exit
      ProcessGetenv, fs::Default(), platform::path::Host());
  return *env;
}

std::string EncodeAuth(std::string_view username, std::string_view password) {
  // Both empty gives "" rather than the encoding of ":", so OmitEmpty leaves "auth" out for an
  // entry without credentials.
  if (username.empty() && password.empty()) return "";
  std::string plain;
  plain.reserve(username.size() + 1 + password.size());
  plain.append(username).append(":").append(password);
  return json::Base64Encode(plain);
}

Result<std::pair<std::string, std::string>> DecodeAuth(std::string_view auth) {
  // An empty auth decodes to two empty strings, not to an error.
  if (auth.empty()) return std::pair<std::string, std::string>();
  std::string plain = PW_TRY(json::Base64Decode(auth));
  // The first colon splits, so a password may contain colons: "u:a:b" gives "u" and "a:b".
  size_t colon = plain.find(':');
  if (colon == std::string::npos) return Unexpected(Error::New("Invalid auth configuration file"));
  std::string password = plain.substr(colon + 1);
  // NUL bytes are trimmed from both ends of the password only, e.g. "u:\0pw\0" gives "u" and "pw".
  // A password made only of NULs becomes empty.
  size_t first = password.find_first_not_of('\0');
  if (first == std::string::npos) {
    password.clear();
  } else {
    password = password.substr(first, password.find_last_not_of('\0') - first + 1);
  }
  return std::pair(plain.substr(0, colon), std::move(password));
}

namespace {

// Decodes every entry's "auth" into user name and password, then clears it
// and records the key as the server address. With only_set, entries without
// an "auth" keep the user name and password they hold.
Status DecodeEntries(std::map<std::string, CredentialEntry>& auths, bool only_set) {
  for (auto& [key, entry] : auths) {
    // With only_set false every entry is decoded, so one without auth ends with an empty username
    // and password.
    if (!only_set || !entry.auth.empty()) {
      auto [user, pass] = PW_TRY(DecodeAuth(entry.auth));
      entry.username = std::move(user);
      entry.password = std::move(pass);
    }
    entry.auth.clear();
    // The map key always replaces whatever address the file held.
    entry.server_address = key;
  }
  return Ok();
}

}  // namespace

Status ReadCurrentFormat(io::Reader& r, ClientConfig& cfg) {
  auto value = json::ReadValue(r);
  // An input that ends before any value leaves cfg as it was; any other read error is returned.
  if (value) {
    PW_TRY(json::FromValue(*value, cfg));
  } else if (!platform::Is(value.error(), io::ErrEOF)) {
    return Unexpected(value.error());
  }
  // One entry whose auth fails to decode fails the whole read.
  PW_TRY(DecodeEntries(cfg.auth_configs, /*only_set=*/true));
  if (cfg.kubernetes) {
    const std::string& ns = cfg.kubernetes->all_namespaces;
    if (!ns.empty() && ns != "enabled" && ns != "disabled") {
      return Unexpected(platform::Errorf(
          "invalid 'kubernetes.allNamespaces' value, should be 'enabled' or 'disabled': {}", ns));
    }
  }
  return Ok();
}

Status ReadLegacyFormat(std::string_view data, ClientConfig& cfg) {
  // First form: the "auths" object alone, as a whole JSON document.
  if (nlohmann::json::accept(data)) {
    auto value = json::ParseValue(data);
    std::map<std::string, CredentialEntry> auths;
    if (value && json::FromValue(*value, auths)) {
      PW_TRY(DecodeEntries(auths, /*only_set=*/false));
      cfg.auth_configs = std::move(auths);
      return Ok();
    }
  }
  // Second form: "auth = <base64>" on the first of at least two lines.
  std::vector<std::string_view> lines = platform::text::Split(data, "\n");
  // Fewer than two pieces after splitting on newlines counts as an empty file.
  if (lines.size() < 2) return Unexpected(Error::New("The Auth config file is empty"));
  // Only the text after " = " is used; the key name before it is not checked.
  std::vector<std::string_view> pieces = platform::text::Split(lines[0], " = ");
  if (pieces.size() != 2) return Unexpected(Error::New("Invalid Auth config file"));
  auto [user, pass] = PW_TRY(DecodeAuth(pieces[1]));
  CredentialEntry entry;
  entry.username = std::move(user);
  entry.password = std::move(pass);
  entry.server_address = kLegacyIndexServer;
  // The line form gives a single entry, stored under the legacy index-server key.
  cfg.auth_configs[std::string(kLegacyIndexServer)] = std::move(entry);
  return Ok();
}

Result<ClientConfig> Load(std::string_view dir, Environment& env) {
  const auto rules = env.rules();
  ClientConfig cfg;
  // An empty dir means the environment's ConfigDir, e.g. $DOCKER_CONFIG or home/.docker.
  cfg.filename = rules.Join({dir.empty() ? env.ConfigDir() : std::string(dir), kConfigFileName});

  auto file = env.fs().Open(cfg.filename);
  if (file) {
    Status read = ReadCurrentFormat(**file, cfg);
    if (!read) return Unexpected(platform::Wrap(read.error(), cfg.filename));
    return cfg;
  }
  // Only a missing file leads on to the legacy file; other open errors are returned, wrapped with
  // the path.
  if (!fs::IsNotExist(file.error())) return Unexpected(platform::Wrap(file.error(), cfg.filename));

  std::string legacy = rules.Join({env.Home(), kLegacyConfigFileName});
  auto legacy_file = env.fs().Open(legacy);
  // Any failure to open the legacy file gives an empty configuration. It still carries the
  // config.json filename, so a later Save writes the current format there.
  if (!legacy_file) return cfg;
  auto data = io::ReadAll(**legacy_file);
  if (!data) return Unexpected(platform::Wrap(data.error(), legacy));
  Status read = ReadLegacyFormat(*data, cfg);
  if (!read) return Unexpected(platform::Wrap(read.error(), legacy));
  return cfg;
}

Result<std::string> Serialize(ClientConfig& cfg) {
  // User-Agent headers, matched case-insensitively, are removed from the caller's cfg itself, not
  // only from what is written.
  std::erase_if(cfg.http_headers, [](const auto& kv) { return platform::text::EqualFold(kv.first, "User-Agent"); });
  // Works on a copy, so the caller keeps its decoded usernames, passwords and server addresses
  // after saving.
  ClientConfig out = cfg;
  for (auto& [key, entry] : out.auth_configs) {
    entry.auth = EncodeAuth(entry.username, entry.password);
    entry.username.clear();
    entry.password.clear();
    entry.server_address.clear();
  }
  return json::Marshal(out, json::EncodeOptions::Indented("", "\t"));
}

Status Save(ClientConfig& cfg, Environment& env) {
  if (cfg.filename.empty()) return Unexpected(Error::New("Can't save config with empty filename"));
  fs::FileSystem& files = env.fs();
  const auto rules = env.rules();
  std::string bytes = PW_TRY(Serialize(cfg));

  std::string dir = rules.Dir(cfg.filename);
  // The folder is created owner-only if missing. The temporary file lives in the same folder as
  // the target, so the final rename stays within one directory.
  PW_TRY(files.MkdirAll(dir, 0700));
  std::unique_ptr<fs::File> temp = PW_TRY(files.CreateTemp(dir, rules.Base(cfg.filename)));
  const std::string temp_name = temp->Name();

  // From here on every failure closes and removes the temporary file, so
  // that the old file stays as it was and no stray copy is left behind.
  auto fail = [&](Error err) -> Status {
    temp.reset();  // closed before it is removed (Windows needs that)
    files.Remove(temp_name).IgnoreError();  // the failure that led here is the one to report
    return Unexpected(std::move(err));
  };

  if (Status w = temp->Write(bytes); !w) return fail(w.error());
  // Checked separately because data written may only fail to reach the file when it is closed.
  Status closed = temp->Close();
  // Dropped here so that fail below does not close it a second time.
  temp.reset();
  if (!closed) return fail(platform::Wrap(closed.error(), "error closing temp file"));

  std::string dest = cfg.filename;
  // For a symlink, the link's target is replaced and the link itself survives. If Readlink fails,
  // the path itself is replaced.
  if (auto info = files.Lstat(cfg.filename); info && info->IsSymlink()) {
    auto target = files.Readlink(cfg.filename);
    if (target) {
      // A relative link is relative to the link's own directory, not to the
      // working directory.
      dest = rules.IsAbs(*target) ? *target : rules.Join({rules.Dir(cfg.filename), *target});
    }
  }
  // Only after a successful rename does the old file change; until then it stays as it was.
  if (Status moved = files.Rename(temp_name, dest); !moved) return fail(moved.error());
  return Ok();
}

}  // namespace quarrystack::clientconfig
