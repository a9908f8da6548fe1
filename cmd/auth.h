// podwright auth: stores a user name and password for a registry where the
// Docker client keeps its credentials. Nothing is sent to the registry.
#pragma once

#include <string>
#include <string_view>

#include "cmd/command.h"
#include "platform/error.h"
#include "platform/io.h"

namespace cmd {

// Stores the credentials for registry in the credential store that the
// client configuration ($DOCKER_CONFIG, else the default directory) names
// for it, saves the configuration and logs the file's name. The default
// registry host is stored under the public registry's legacy key.
platform::Status Authenticate(std::string_view registry, std::string_view username, std::string_view password);

// The auth handler over a given standard input.
platform::Status RunAuthWithInput(const Command& c, platform::io::Reader& stdin_reader);

// Reads a password from r to its end, as --password-stdin does.
platform::Result<std::string> ReadPassword(platform::io::Reader& r);

}  // namespace cmd
