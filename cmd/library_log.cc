/*
 * Turns the PODWRIGHT_LOG value, read through an injected getenv, into attached library log sinks.
 * The value is checked before any sink changes, so a bad value returns an error and leaves the
 * sinks as they were. DetachLibraryLogs sets all three sinks to no output.
 */
#include "cmd/library_log.h"

#include <optional>
#include <string>

#include "platform/text/text.h"
#include "quarrystack/logs/logs.h"

namespace cmd {

namespace logs = quarrystack::logs;

platform::Status AttachLibraryLogs(const platform::GetenvFunc& getenv, platform::io::Writer& w) {
  const std::optional<std::string> value = getenv(kLogVariable);
  const std::string level = value.value_or("");
  if (level.empty() || level == "off") return platform::Ok();
  if (level != "warn" && level != "debug") {
    return platform::Unexpected(platform::Errorf("{}: unknown value {} (want off, warn or debug)", kLogVariable,
                                                 platform::text::Quote(level)));
  }
  // Only "warn" and "debug" reach here, so warnings always show and "debug" adds the progress and
  // debug sinks.
  logs::Warn().SetOutput(&w);
  if (level == "debug") {
    logs::Progress().SetOutput(&w);
    logs::Debug().SetOutput(&w);
  }
  return platform::Ok();
}

void DetachLibraryLogs() {
  for (logs::Logger* l : {&logs::Warn(), &logs::Progress(), &logs::Debug()}) l->SetOutput(nullptr);
}

}  // namespace cmd
