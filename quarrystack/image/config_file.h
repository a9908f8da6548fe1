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
  std::vector<std::string> test;
  std::chrono::nanoseconds interval{0};
  std::chrono::nanoseconds timeout{0};
  std::chrono::nanoseconds start_period{0};
  int64_t retries = 0;

  friend bool operator==(const HealthConfig&, const HealthConfig&) = default;
};

// The run-time configuration of containers made from the image. Every
// member is left out of the JSON when empty; keys are the member names.
struct Config {
  bool attach_stderr = false;
  bool attach_stdin = false;
  bool attach_stdout = false;
  std::vector<std::string> cmd;
  std::optional<HealthConfig> healthcheck;
  std::string domainname;
  std::vector<std::string> entrypoint;
  std::vector<std::string> env;
  std::string hostname;
  std::string image;
  std::map<std::string, std::string> labels;
  std::vector<std::string> on_build;
  bool open_stdin = false;
  bool stdin_once = false;
  bool tty = false;
  std::string user;
  std::set<std::string> volumes;  // written as {"path":{}}
  std::string working_dir;
  std::set<std::string> exposed_ports;  // written as {"80/tcp":{}}
  bool args_escaped = false;
  bool network_disabled = false;
  std::string mac_address;
  std::string stop_signal;
  std::vector<std::string> shell;

  friend bool operator==(const Config&, const Config&) = default;
};

// One build step of the image.
struct History {
  std::string author;
  Time created;
  std::string created_by;
  std::string comment;
  bool empty_layer = false;

  friend bool operator==(const History&, const History&) = default;
};

struct RootFS {
  std::string type;  // "layers"
  // One per layer, bottom first. Absent is written as null.
  std::optional<std::vector<Hash>> diff_ids;

  friend bool operator==(const RootFS&, const RootFS&) = default;
};

// The image configuration blob (never the client configuration file).
struct ConfigFile {
  std::string architecture;
  std::string author;
  std::string container;
  Time created;
  std::string docker_version;
  std::vector<image::History> history;
  std::string os;
  image::RootFS root_fs;
  image::Config config;
  std::string os_version;
  std::string variant;
  std::vector<std::string> os_features;

  // Absent when OS, Architecture, OSVersion, Variant and OSFeatures are all
  // empty; otherwise those five fields (Features stays empty).
  std::optional<image::Platform> Platform() const;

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
