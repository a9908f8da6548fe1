// The registry ping: GET /v2/ tells which scheme reaches a registry and how
// it wants to be authenticated. Registries that may be spoken to over plain
// http are pinged over https and http in a race in which https has a head
// start.
#pragma once

#include <chrono>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/http.h"
#include "quarrystack/name/name.h"

namespace quarrystack::remote::transport {

// The outcome of a successful ping.
struct PingResp {
  // "anonymous" (200), else the 401's challenge scheme in lower case.
  std::string challenge;
  // The chosen challenge's parameters; empty for "anonymous".
  std::map<std::string, std::string> parameters;
  // "https" or "http": the scheme that answered.
  std::string scheme;
};

// How long https runs alone before http joins the race.
inline constexpr std::chrono::milliseconds kFallbackDelay{300};

// The error of several attempts that all failed. Its message is theirs joined
// with "; ". platform::Is and platform::As search every member.
class MultiErrors final : public platform::ErrorImpl {
 public:
  explicit MultiErrors(std::vector<platform::Error> errors) : errors_(std::move(errors)) {}
  std::string Message() const override;
  std::span<const platform::Error> Causes() const override { return errors_; }
  const std::vector<platform::Error>& errors() const { return errors_; }

 private:
  std::vector<platform::Error> errors_;
};

// Pings the registry over "https", or races "https" and "http" (PingParallel)
// when the registry's Scheme() is "http". transport is used as it is and must
// be safe for concurrent use.
platform::Result<PingResp> Ping(const platform::ContextPtr& ctx, const name::Registry& registry,
                                const platform::http::TransportPtr& transport);

// One GET <scheme>://<registry>/v2/ under ctx, following redirects. 200 gives
// "anonymous"; 401 gives the challenge chosen by PickFromMultipleChallenges,
// or, when no WWW-Authenticate value parses, the first value lower-cased
// (usually "") without parameters. Any other status gives the registry error
// of CheckError. A failed request gives the HTTP client's error unchanged.
// The response body is closed on every way out, unread unless it describes
// an error (it is not needed, and an answer that never ends must not hold
// the ping).
platform::Result<PingResp> PingSingle(const platform::ContextPtr& ctx, const name::Registry& registry,
                                      const platform::http::TransportPtr& transport, std::string_view scheme);

// Races PingSingle over schemes[0] (the primary) and schemes[1]: the primary
// starts at once, the fallback after fallback_delay, or at once when the
// primary fails first. The first success wins; when both fail the error is a
// MultiErrors of the primary's error and then the fallback's. Each racer runs
// under its own cancellable child of ctx; on return both are cancelled and
// joined, so no task outlives the call and the loser's request is abandoned
// (the return waits for the transport to notice the cancellation).
// REQUIRES: schemes.size() == 2.
platform::Result<PingResp> PingParallel(const platform::ContextPtr& ctx, const name::Registry& registry,
                                        const platform::http::TransportPtr& transport,
                                        const std::vector<std::string>& schemes,
                                        std::chrono::milliseconds fallback_delay = kFallbackDelay);

}  // namespace quarrystack::remote::transport
