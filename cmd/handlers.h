// Run handlers of the sub-commands. Each one reads its flags from the
// command it is given:
//   c.GetString("tag")      the text value (the default when not given)
//   c.GetBool("insecure")   a switch's value, or an error
//   c.Changed("temp-file")  whether the flag stood on the command line
// An error returned ends the program through CheckErr ("Error: " and the
// message on standard error, status 1); a handler may also call CheckErr or
// platform::log::Fatal itself.
#pragma once

#include "cmd/command.h"
#include "platform/error.h"

namespace cmd {

// podwright auth: stores registry credentials.
platform::Status RunAuth(const Command& c);
// podwright create: builds and pushes the container image.
platform::Status RunCreate(const Command& c);
// podwright version.
platform::Status RunVersion(const Command& c);

}  // namespace cmd
