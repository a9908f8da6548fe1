// Python's tarfile is a Linux peer: on Windows every listing fails.
#include "testsupport/tarcheck/tarcheck.h"

namespace testsupport::tarcheck {

nlohmann::json List(const std::string&, std::string* err) {
  if (err) *err = "Python's tarfile runs on Linux hosts only";
  return nullptr;
}

}  // namespace testsupport::tarcheck
