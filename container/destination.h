// The maker's default base images and the project directory inside them.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "quarrystack/image/platform.h"

namespace container {

// The default base image of each OSType, on the public registry.
inline constexpr std::string_view kLinuxBaseImage = "vantorel/quorvane-base:linux";
inline constexpr std::string_view kWindowsBaseImage = "vantorel/quorvane-base:windows";

// The project directory inside the image, by the base image's "os".
inline constexpr std::string_view kLinuxProjectDir = "/opt/project";
inline constexpr std::string_view kWindowsProjectDir = "/UE";

// The project directory inside the image for an OSType ("Linux" or
// "Win64"): fetches the configuration of the OSType's default base image
// (for an index, the child for linux/amd64 or windows/amd64) through the
// façade with the default keychain, and answers by the operating system the
// configuration declares: "linux" gives "/opt/project", "windows" "/UE".
// Nothing is cached: every call asks the registry.
//
// Errors: "unhandled container OS: %s" for another OSType (no registry
// request is made) or another declared operating system (empty included);
// "config data from container is empty"; and the façade's and the
// configuration decoder's errors, unchanged.
platform::Result<std::string> ProjectDirFor(std::string_view os_type);

}  // namespace container
