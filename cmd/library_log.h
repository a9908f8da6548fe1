// Showing the image library's own messages (quarrystack/logs) on standard
// error. They are hidden unless PODWRIGHT_LOG asks for them, so that what the
// program prints by default stays as it is.
#pragma once

#include <string_view>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/io.h"

namespace cmd {

// The environment variable that chooses which library messages are shown.
inline constexpr std::string_view kLogVariable = "PODWRIGHT_LOG";

// Attaches the library's log sinks to *w as PODWRIGHT_LOG (read through
// getenv) asks: unset, empty or "off", none; "warn", the warnings (requests
// retried, registry mirrors skipped, unexpected media types); "debug", the
// warnings, the progress of a push (blobs found, mounted or pushed, manifests
// stored) and the debug sink. The messages name URLs as the errors do, with
// their query redacted. Fails with
// "PODWRIGHT_LOG: unknown value "x" (want off, warn or debug)" and attaches
// nothing then. *w must outlive every use of the library (or
// DetachLibraryLogs) and must be safe for concurrent use.
platform::Status AttachLibraryLogs(const platform::GetenvFunc& getenv, platform::io::Writer& w);

// Detaches every sink again.
void DetachLibraryLogs();

}  // namespace cmd
