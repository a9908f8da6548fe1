// The image configuration blob and its parts. Plain value types: copies are
// deep.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"
#include "platform/json/fwd.h"
#include "quarrystack/image/hash.h"
#include "quarrystack/image/platform.h"
#include "quarrystack/image/time.h"

namespace quarrystack::image {

struct HealthConfig {
  std::vector<std::string> Test;
  std::chrono::nanoseconds Interval{0};
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds StartPeriod{0};
  int64_t Retries = 0;

  HealthConfig DeepCopy() const { return *this; }
  void DeepCopyInto(HealthConfig* out) const { *out = *this; }
  friend bool operator==(const HealthConfig&, const HealthConfig&) = default;
};

// The run-time configuration of containers made from the image. Every
// member is left out of the JSON when empty; keys are the member names.
struct Config {
  bool AttachStderr = false;
  bool AttachStdin = false;
  bool AttachStdout = false;
  std::vector<std::string> Cmd;
  std::optional<HealthConfig> Healthcheck;
  std::string Domainname;
  std::vector<std::string> Entrypoint;
  std::vector<std::string> Env;
  std::string Hostname;
  std::string Image;
  std::map<std::string, std::string> Labels;
  std::vector<std::string> OnBuild;
  bool OpenStdin = false;
  bool StdinOnce = false;
  bool Tty = false;
  std::string User;
  std::set<std::string> Volumes;  // written as {"path":{}}
  std::string WorkingDir;
  std::set<std::string> ExposedPorts;  // written as {"80/tcp":{}}
  bool ArgsEscaped = false;
  bool NetworkDisabled = false;
  std::string MacAddress;
  std::string StopSignal;
  std::vector<std::string> Shell;

  Config DeepCopy() const { return *this; }
  void DeepCopyInto(Config* out) const { *out = *this; }
  friend bool operator==(const Config&, const Config&) = default;
};

// One build step of the image.
struct History {
  std::string Author;
  Time Created;
  std::string CreatedBy;
  std::string Comment;
  bool EmptyLayer = false;

  History DeepCopy() const { return *this; }
  void DeepCopyInto(History* out) const { *out = *this; }
  friend bool operator==(const History&, const History&) = default;
};

struct RootFS {
  std::string Type;  // "layers"
  // One per layer, bottom first. Absent is written as null.
  std::optional<std::vector<Hash>> DiffIDs;

  RootFS DeepCopy() const { return *this; }
  void DeepCopyInto(RootFS* out) const { *out = *this; }
  friend bool operator==(const RootFS&, const RootFS&) = default;
};

// The image configuration blob (never the client configuration file).
struct ConfigFile {
  std::string Architecture;
  std::string Author;
  std::string Container;
  Time Created;
  std::string DockerVersion;
  std::vector<image::History> History;
  std::string OS;
  image::RootFS RootFS;
  image::Config Config;
  std::string OSVersion;
  std::string Variant;
  std::vector<std::string> OSFeatures;

  // Absent when OS, Architecture, OSVersion, Variant and OSFeatures are all
  // empty; otherwise those five fields (Features stays empty).
  std::optional<image::Platform> Platform() const;

  ConfigFile DeepCopy() const { return *this; }
  void DeepCopyInto(ConfigFile* out) const { *out = *this; }
  friend bool operator==(const ConfigFile&, const ConfigFile&) = default;
};

// Reads the first JSON value of r into a new record. Does not close r.
platform::Result<ConfigFile> ParseConfigFile(platform::io::Reader& r);

const platform::json::Fields<HealthConfig>& JsonFields(const HealthConfig*);
const platform::json::Fields<Config>& JsonFields(const Config*);
const platform::json::Fields<History>& JsonFields(const History*);
const platform::json::Fields<RootFS>& JsonFields(const RootFS*);
const platform::json::Fields<ConfigFile>& JsonFields(const ConfigFile*);

}  // namespace quarrystack::image
