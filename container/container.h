// Image assembly: the last step of `create`. From a finished build record,
// pull the base image, append the project archive as one layer, make the
// project's entry point the image's entry point and push the result under
// the tag the user named. All registry work goes through the façade.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "container/tarball.h"
#include "platform/error.h"
#include "platform/path/path.h"
#include "quarrystack/facade/facade.h"
#include "quarrystack/image/platform.h"

namespace container {

// The assembly record: the finished build record, the destination
// reference (lower-cased by the caller) and whether the destination
// registry may be spoken to without TLS verification.
struct Container {
  Tarball tarball;
  std::string image_tag;
  bool insecure_registry = false;
};

// What CreateContainer works with; tests swap the path rules (to run the
// Windows rules on any host) and add façade options (a transport, say).
struct ContainerEnv {
  // The host's rules for the build record's paths.
  platform::path::Rules rules = platform::path::Host();
  // Added after the options CreateContainer gives every pull and push.
  std::vector<quarrystack::facade::Option> extra_options;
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
platform::Result<std::vector<std::string>> EntryPointFor(std::string_view os, const Tarball& record,
                                                         const platform::path::Rules& rules);

// The archive's path on the build host: the destination folder and file
// joined by the host's rules.
std::string ArchivePath(const Tarball& record, const platform::path::Rules& rules);

// Pulls the base image for the record's OSType (or base_override), appends
// the archive, replaces the run-time configuration's entry point (nothing
// else of the base image's configuration changes) and pushes the result to
// image_tag, logging each step. Errors of the façade and of the image
// operations are given back unchanged; nothing is retried or undone here.
platform::Status CreateContainer(const Container& c, std::string_view base_override, const ContainerEnv& env = {});

}  // namespace container
