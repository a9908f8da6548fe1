// The run handler of podwright auth.
#include "cmd/handlers.h"

namespace cmd {

platform::Status RunAuth(const Command&) { return platform::Unexpected(platform::Error::New("not implemented yet")); }

}  // namespace cmd
