// docker-registry is a Linux peer: on Windows Start fails and says so
// (tests that need it skip first, see testsupport/common/peers.h).
#include <fmt/format.h>

#include "testsupport/registry/registry.h"

namespace testsupport::registry {

platform::Result<std::unique_ptr<Registry>> Registry::Start(Options) {
  return platform::Unexpected(platform::Error::New("docker-registry runs on Linux hosts only"));
}

std::string Registry::url() const { return fmt::format("{}://{}", tls_ ? "https" : "http", host_); }
std::string Registry::Log() const { return ""; }
std::vector<LoggedRequest> Registry::Requests() const { return {}; }
void Registry::Stop() {}
Registry::~Registry() = default;

}  // namespace testsupport::registry
