#include "quarrystack/image/config_file.h"

#include "platform/json/bind.h"

namespace quarrystack::image {

namespace json = platform::json;
using json::Field;
using json::OmitEmpty;

const json::Fields<HealthConfig>& JsonFields(const HealthConfig*) {
  static const json::Fields<HealthConfig> f{"HealthConfig",
                                            {
                                                Field("Test", &HealthConfig::Test, OmitEmpty),
                                                Field("Interval", &HealthConfig::Interval, OmitEmpty),
                                                Field("Timeout", &HealthConfig::Timeout, OmitEmpty),
                                                Field("StartPeriod", &HealthConfig::StartPeriod, OmitEmpty),
                                                Field("Retries", &HealthConfig::Retries, OmitEmpty),
                                            }};
  return f;
}

const json::Fields<Config>& JsonFields(const Config*) {
  static const json::Fields<Config> f{"Config",
                                      {
                                          Field("AttachStderr", &Config::AttachStderr, OmitEmpty),
                                          Field("AttachStdin", &Config::AttachStdin, OmitEmpty),
                                          Field("AttachStdout", &Config::AttachStdout, OmitEmpty),
                                          Field("Cmd", &Config::Cmd, OmitEmpty),
                                          Field("Healthcheck", &Config::Healthcheck, OmitEmpty),
                                          Field("Domainname", &Config::Domainname, OmitEmpty),
                                          Field("Entrypoint", &Config::Entrypoint, OmitEmpty),
                                          Field("Env", &Config::Env, OmitEmpty),
                                          Field("Hostname", &Config::Hostname, OmitEmpty),
                                          Field("Image", &Config::Image, OmitEmpty),
                                          Field("Labels", &Config::Labels, OmitEmpty),
                                          Field("OnBuild", &Config::OnBuild, OmitEmpty),
                                          Field("OpenStdin", &Config::OpenStdin, OmitEmpty),
                                          Field("StdinOnce", &Config::StdinOnce, OmitEmpty),
                                          Field("Tty", &Config::Tty, OmitEmpty),
                                          Field("User", &Config::User, OmitEmpty),
                                          Field("Volumes", &Config::Volumes, OmitEmpty),
                                          Field("WorkingDir", &Config::WorkingDir, OmitEmpty),
                                          Field("ExposedPorts", &Config::ExposedPorts, OmitEmpty),
                                          Field("ArgsEscaped", &Config::ArgsEscaped, OmitEmpty),
                                          Field("NetworkDisabled", &Config::NetworkDisabled, OmitEmpty),
                                          Field("MacAddress", &Config::MacAddress, OmitEmpty),
                                          Field("StopSignal", &Config::StopSignal, OmitEmpty),
                                          Field("Shell", &Config::Shell, OmitEmpty),
                                      }};
  return f;
}

const json::Fields<History>& JsonFields(const History*) {
  static const json::Fields<History> f{"History",
                                       {
                                           Field("author", &History::Author, OmitEmpty),
                                           Field("created", &History::Created),
                                           Field("created_by", &History::CreatedBy, OmitEmpty),
                                           Field("comment", &History::Comment, OmitEmpty),
                                           Field("empty_layer", &History::EmptyLayer, OmitEmpty),
                                       }};
  return f;
}

const json::Fields<RootFS>& JsonFields(const RootFS*) {
  static const json::Fields<RootFS> f{"RootFS",
                                      {
                                          Field("type", &RootFS::Type),
                                          Field("diff_ids", &RootFS::DiffIDs),
                                      }};
  return f;
}

const json::Fields<ConfigFile>& JsonFields(const ConfigFile*) {
  static const json::Fields<ConfigFile> f{"ConfigFile",
                                          {
                                              Field("architecture", &ConfigFile::Architecture),
                                              Field("author", &ConfigFile::Author, OmitEmpty),
                                              Field("container", &ConfigFile::Container, OmitEmpty),
                                              Field("created", &ConfigFile::Created),
                                              Field("docker_version", &ConfigFile::DockerVersion, OmitEmpty),
                                              Field("history", &ConfigFile::History, OmitEmpty),
                                              Field("os", &ConfigFile::OS),
                                              Field("rootfs", &ConfigFile::RootFS),
                                              Field("config", &ConfigFile::Config),
                                              Field("os.version", &ConfigFile::OSVersion, OmitEmpty),
                                              Field("variant", &ConfigFile::Variant, OmitEmpty),
                                              Field("os.features", &ConfigFile::OSFeatures, OmitEmpty),
                                          }};
  return f;
}

std::optional<image::Platform> ConfigFile::Platform() const {
  if (OS.empty() && Architecture.empty() && OSVersion.empty() && Variant.empty() && OSFeatures.empty()) {
    return std::nullopt;
  }
  image::Platform p;
  p.OS = OS;
  p.Architecture = Architecture;
  p.OSVersion = OSVersion;
  p.Variant = Variant;
  p.OSFeatures = OSFeatures;
  return p;
}

platform::Result<ConfigFile> ParseConfigFile(platform::io::Reader& r) {
  ConfigFile c;
  PW_TRY(json::Decode(r, c));
  return c;
}

}  // namespace quarrystack::image
