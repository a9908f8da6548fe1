// Image assembly: the last step of `create`. From a finished build record,
// pull the base image, append the project archive as one layer, make the
// project's entry point the image's entry point and push the result under
// the tag the user named. All registry work goes through the façade.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "container/build_record.h"
#include "platform/error.h"
#include "platform/path/path.h"
#include "quarrystack/facade/facade.h"
#include "quarrystack/image/platform.h"

namespace container {

// The assembly record: the finished build record, the destination
// reference (lower-cased by the caller) and whether the destination
// registry may be spoken to without TLS verification.
struct Container {
  BuildRecord tarball;
  std::string image_tag;
  bool insecure_registry = false;
};

// What CreateContainer works with; tests swap the path rules (to run the
// Windows rules on any host) and the transport.
struct ContainerEnv {
  // The host's rules for the build record's paths.
  platform::path::Rules rules = platform::path::Host();
  // The registry settings of the run, for the pull and the push alike (the
  // context, the retry schedule, a transport). CreateContainer adds the
  // platform, and for the push the destination's `insecure` and its blob
  // report; `progress` goes to the push only, and only when every archive
  // is a regular file. The `create` handler sets `progress` only when the
  // log goes to a terminal.
  quarrystack::facade::Settings registry;
  // SOURCE_DATE_EPOCH (ParseSourceDateEpoch): when set, no time stamp of the
  // image's configuration (its "created" and those of its history) is later
  // than it; later ones become it.
  std::optional<int64_t> source_date_epoch;
};

// The platform and the base image reference for an OSType: linux/amd64 and
// windows/amd64 with the default base images, unless base_override is not
// empty; any other OSType gives an empty operating system and the override,
// even when that is empty.
struct BaseImage {
  quarrystack::image::Platform platform;
  std::string reference;
};
BaseImage BaseImageFor(std::string_view os_type, std::string_view base_override);

// The image's entry point for the operating system its configuration
// declares: on "linux", "/usr/bin/entrypoint.sh" and the project directory
// joined with the launch script's file name; on "windows", "C:\UE\" followed
// by the entry point's path, backslash-separated. An absolute Windows entry
// point (one the user named) counts from the archived source folder, since
// the image holds that folder's content under C:\UE. Any other system fails
// with "unhandled OS type".
platform::Result<std::vector<std::string>> EntryPointFor(std::string_view os, const BuildRecord& record,
                                                         const platform::path::Rules& rules);

// The archive's path on the build host: the destination folder and file
// joined by the host's rules.
std::string ArchivePath(const BuildRecord& record, const platform::path::Rules& rules);

// The paths of the project's layer archives, lowest first: ArchivePath, or
// in split mode the destination folder joined with each layer file.
std::vector<std::string> LayerArchivePaths(const BuildRecord& record, const platform::path::Rules& rules);

// The configuration with its time stamps ("created" and every history
// entry's) clamped to `epoch` seconds: later ones become it.
quarrystack::image::ConfigFile ClampTimes(quarrystack::image::ConfigFile config, int64_t epoch);

// Pulls the base image for the record's OSType (or base_override), appends
// the archive (in split mode: each layer archive, lowest first), replaces
// the run-time configuration's entry point (nothing else of the base image's
// configuration changes, but for the time stamps that
// env.source_date_epoch clamps) and pushes the result to image_tag, logging
// each step. In split mode it logs, after the push, how many of the
// project's layers the registry held already and were not sent. Errors of the façade and of the image
// operations are given back unchanged; nothing is retried or undone here.
platform::Status CreateContainer(const Container& c, std::string_view base_override, const ContainerEnv& env = {});

}  // namespace container
