/*
 * Maps each image configuration record to its JSON field table and reads a configuration blob
 * through those tables. Each JsonFields overload builds its table once, in a function-local static
 * on first use, and later calls return that same table. The pointer argument is never read; only
 * its static type picks the overload. The tables nest through member types: ConfigFile refers to
 * History, RootFS and Config, and Config refers to HealthConfig. ParseConfigFile hands a whole
 * record to json::Decode, while Platform derives a platform value from five of the record's
 * fields.
 */
#include "quarrystack/image/config_file.h"

#include "platform/json/bind.h"

namespace quarrystack::image {

namespace json = platform::json;
using json::Field;
using json::OmitEmpty;

// The durations are nanosecond counts, and the keys are capitalised like those of Config, unlike
// the lowercase keys of History and ConfigFile.
const json::Fields<HealthConfig>& JsonFields(const HealthConfig*) {
  static const json::Fields<HealthConfig> f{"HealthConfig",
                                            {
                                                Field("Test", &HealthConfig::test, OmitEmpty),
                                                Field("Interval", &HealthConfig::interval, OmitEmpty),
                                                Field("Timeout", &HealthConfig::timeout, OmitEmpty),
                                                Field("StartPeriod", &HealthConfig::start_period, OmitEmpty),
                                                Field("Retries", &HealthConfig::retries, OmitEmpty),
                                            }};
  return f;
}

const json::Fields<Config>& JsonFields(const Config*) {
  // The static is built on the first call, and C++ runs that initialisation only once even if
  // several threads make the first call together.
  static const json::Fields<Config> f{"Config",
                                      {
                                          Field("AttachStderr", &Config::attach_stderr, OmitEmpty),
                                          Field("AttachStdin", &Config::attach_stdin, OmitEmpty),
                                          Field("AttachStdout", &Config::attach_stdout, OmitEmpty),
                                          Field("Cmd", &Config::cmd, OmitEmpty),
                                          Field("Healthcheck", &Config::healthcheck, OmitEmpty),
                                          Field("Domainname", &Config::domainname, OmitEmpty),
                                          Field("Entrypoint", &Config::entrypoint, OmitEmpty),
                                          Field("Env", &Config::env, OmitEmpty),
                                          Field("Hostname", &Config::hostname, OmitEmpty),
                                          Field("Image", &Config::image, OmitEmpty),
                                          Field("Labels", &Config::labels, OmitEmpty),
                                          Field("OnBuild", &Config::on_build, OmitEmpty),
                                          Field("OpenStdin", &Config::open_stdin, OmitEmpty),
                                          Field("StdinOnce", &Config::stdin_once, OmitEmpty),
                                          Field("Tty", &Config::tty, OmitEmpty),
                                          Field("User", &Config::user, OmitEmpty),
                                          Field("Volumes", &Config::volumes, OmitEmpty),
                                          Field("WorkingDir", &Config::working_dir, OmitEmpty),
                                          Field("ExposedPorts", &Config::exposed_ports, OmitEmpty),
                                          Field("ArgsEscaped", &Config::args_escaped, OmitEmpty),
                                          Field("NetworkDisabled", &Config::network_disabled, OmitEmpty),
                                          Field("MacAddress", &Config::mac_address, OmitEmpty),
                                          Field("StopSignal", &Config::stop_signal, OmitEmpty),
                                          Field("Shell", &Config::shell, OmitEmpty),
                                      }};
  return f;
}

// created is the only History field listed without OmitEmpty.
const json::Fields<History>& JsonFields(const History*) {
  static const json::Fields<History> f{"History",
                                       {
                                           Field("author", &History::author, OmitEmpty),
                                           Field("created", &History::created),
                                           Field("created_by", &History::created_by, OmitEmpty),
                                           Field("comment", &History::comment, OmitEmpty),
                                           Field("empty_layer", &History::empty_layer, OmitEmpty),
                                       }};
  return f;
}

const json::Fields<RootFS>& JsonFields(const RootFS*) {
  // Neither RootFS field is marked OmitEmpty.
  static const json::Fields<RootFS> f{"RootFS",
                                      {
                                          Field("type", &RootFS::type),
                                          Field("diff_ids", &RootFS::diff_ids),
                                      }};
  return f;
}

const json::Fields<ConfigFile>& JsonFields(const ConfigFile*) {
  // Seven of the twelve fields carry OmitEmpty; architecture, created, os, rootfs and config do
  // not.
  static const json::Fields<ConfigFile> f{"ConfigFile",
                                          {
                                              Field("architecture", &ConfigFile::architecture),
                                              Field("author", &ConfigFile::author, OmitEmpty),
                                              Field("container", &ConfigFile::container, OmitEmpty),
                                              Field("created", &ConfigFile::created),
                                              Field("docker_version", &ConfigFile::docker_version, OmitEmpty),
                                              Field("history", &ConfigFile::history, OmitEmpty),
                                              Field("os", &ConfigFile::os),
                                              Field("rootfs", &ConfigFile::root_fs),
                                              Field("config", &ConfigFile::config),
                                              Field("os.version", &ConfigFile::os_version, OmitEmpty),
                                              Field("variant", &ConfigFile::variant, OmitEmpty),
                                              Field("os.features", &ConfigFile::os_features, OmitEmpty),
                                          }};
  return f;
}

std::optional<image::Platform> ConfigFile::Platform() const {
  // One non-empty field is enough. With only os set to "linux", the result has os "linux" and the
  // other four fields empty; with all five empty there is no platform at all.
  if (os.empty() && architecture.empty() && os_version.empty() && variant.empty() && os_features.empty()) {
    return std::nullopt;
  }
  image::Platform p;
  p.os = os;
  p.architecture = architecture;
  p.os_version = os_version;
  p.variant = variant;
  // os_features is a vector and is assigned whole.
  p.os_features = os_features;
  return p;
}

platform::Result<ConfigFile> ParseConfigFile(platform::io::Reader& r) {
  // The record starts default-constructed, so fields absent from the JSON keep their defaults; on
  // a decode error the partly filled record is dropped and only the error is returned.
  ConfigFile c;
  PW_TRY(json::Decode(r, c));
  return c;
}

}  // namespace quarrystack::image
