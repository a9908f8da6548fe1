/*
 * Runs the Python tarfile lister on an archive and parses its output as JSON; a nonzero exit gives
 * JSON null.
 */
#include "testsupport/tarcheck/tarcheck.h"

#include "testsupport/common/common.h"

namespace testsupport::tarcheck {

nlohmann::json List(const std::string& archive, std::string* err) {
  RunResult r = Run({"/usr/bin/python3", TARCHECK_SCRIPT, archive});
  if (r.exit_code != 0) {
    if (err) *err = r.out + r.err;
    return nullptr;
  }
  // With exceptions off, output that is not JSON yields a discarded value instead of throwing.
  return nlohmann::json::parse(r.out, nullptr, false);
}

}  // namespace testsupport::tarcheck
