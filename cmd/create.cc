// The run handler of podwright create.
#include "cmd/handlers.h"

namespace cmd {

platform::Status RunCreate(const Command&) {
  return platform::Unexpected(platform::Error::New("not implemented yet"));
}

}  // namespace cmd
