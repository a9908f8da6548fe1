// The settings of one registry operation (a fetch with Get or Image, a push
// with Write): credentials, the base HTTP transport, the platform wanted from
// an index, the context of every request, and the settings of a push.
//
// Options are functions, applied in the order given to a fresh record that
// holds the defaults. They are functions rather than a plain record because
// the order matters (a later WithTransport replaces an earlier one) and
// because an option can refuse its argument (WithJobs(0)). Every operation
// builds its own record, so it resolves credentials afresh. The program's
// own calls come through the façade, which makes these options from one
// settings record (facade::RemoteOptions).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <memory>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/http/http.h"
#include "quarrystack/authn/authn.h"
#include "quarrystack/authn/keychain.h"
#include "quarrystack/image/hash.h"
#include "quarrystack/image/platform.h"
#include "quarrystack/image/update.h"
#include "quarrystack/name/name.h"
#include "quarrystack/remote/transport/backoff.h"

namespace quarrystack::remote {

// Receives the progress of a push. Send may wait until the receiver has
// room for the update; Close ends the stream of updates (the push calls it
// once, when it returns). Implementations must be safe for concurrent use.
class UpdateSink {
 public:
  virtual ~UpdateSink() = default;
  virtual void Send(const image::Update& update) = 0;
  virtual void Close() = 0;
};

// What became of one blob of a push: the registry held it already, it was
// mounted from another repository, or its bytes were sent.
enum class BlobOutcome { kExisting, kMounted, kPushed };

// Told, for each blob a push handles (its layers and its configuration),
// its digest and what became of it. Called from the upload tasks: must be
// safe for concurrent use.
using BlobReport = std::function<void(const image::Hash& digest, BlobOutcome outcome)>;

// The statuses the retrying transport below every request repeats: 408,
// 500, 502, 503, 504.
const std::vector<int>& DefaultRetryStatusCodes();

// True, after writing "retrying <message>" to the warning log sink, when err
// is temporary (transport::IsTemporary), or is or wraps io::ErrUnexpectedEOF,
// io::ErrEOF, a broken pipe or a connection reset; otherwise false, silently.
bool DefaultRetryPredicate(const platform::Error& err);

// The remote options record. MakeOptions fills in the defaults below before
// the options run.
struct Options {
  // Credentials used as they are; null for none. Never sent to a registry
  // mirror (see Get).
  authn::AuthenticatorPtr auth;
  // Resolves the credentials for the operation's repository; null for none.
  authn::KeychainPtr keychain;
  // The base transport in which every request ends. Must be safe for
  // concurrent use.
  platform::http::TransportPtr transport = platform::http::DefaultTransport();
  // The platform wanted when a reference names an index.
  image::Platform platform{.architecture = "amd64", .os = "linux"};
  // The context of every request and of the authentication handshake.
  platform::ContextPtr context = platform::Context::Background();
  // Concurrent upload workers of a push.
  int64_t jobs = 4;
  // Extra User-Agent text, put in front of the library's own.
  std::string user_agent;
  // Whether a push uploads (and counts) non-distributable layers.
  bool allow_nondistributable_artifacts = false;
  // Receives the progress of a push; null for none.
  std::shared_ptr<UpdateSink> updates;
  // Back-off of the whole-operation retries of a push, which are judged by
  // DefaultRetryPredicate.
  transport::Backoff retry_backoff{.duration = std::chrono::seconds(1), .factor = 3.0, .jitter = 0.1, .steps = 3};
  // Bytes per PATCH of a blob upload; 0 sends each blob in one streamed
  // PATCH unless kChunkSizeVariable (read through getenv) says otherwise.
  int64_t chunk_size = 0;
  // Reads the environment (PODWRIGHT_REGISTRY_MIRROR, PODWRIGHT_UPLOAD_CHUNK_SIZE).
  platform::GetenvFunc getenv = platform::Getenv;
  // Told what became of each blob of a push; empty for none.
  BlobReport blob_report;
};

// Changes the record, or refuses (the operation then fails with its error).
using Option = std::function<platform::Status(Options&)>;

// Sets `platform` to a copy of p.
Option WithPlatform(image::Platform p);
// Sets `transport`. REQUIRES: t is not null and safe for concurrent use.
Option WithTransport(platform::http::TransportPtr t);
// Sets `keychain`.
Option WithAuthFromKeychain(authn::KeychainPtr keychain);
// Sets `auth`.
Option WithAuth(authn::AuthenticatorPtr auth);
// Sets `context`.
Option WithContext(platform::ContextPtr ctx);
// Sets `user_agent`.
Option WithUserAgent(std::string text);
// Sets `jobs`; fails with "jobs must be at least 1, got %d" for n < 1.
Option WithJobs(int64_t n);
// Sets `updates`.
Option WithProgress(std::shared_ptr<UpdateSink> updates);
// Sets `allow_nondistributable_artifacts`.
Option WithNondistributable(bool allow = true);
// Sets `retry_backoff`.
Option WithRetryBackoff(transport::Backoff backoff);
// Sets `getenv`.
Option WithGetenv(platform::GetenvFunc getenv);
// Sets `blob_report`.
Option WithBlobReport(BlobReport report);
// Sets `chunk_size`; fails with "chunk size must be at least 1, got %d" for
// n < 1.
Option WithChunkSize(int64_t n);

// The environment variable that forces the chunk size of blob uploads, for
// registries known to need one: a byte count with an optional unit ("8MiB",
// "512KiB", "1GiB", "1048576"). Read by a push whose `chunk_size` is 0.
inline constexpr std::string_view kChunkSizeVariable = "PODWRIGHT_UPLOAD_CHUNK_SIZE";

// The byte count of a size such as "8MiB", "512KiB", "1GiB", "100kB" or
// "1048576" (units KiB, MiB, GiB, kB, MB, GB, B); nullopt for anything
// else, zero among it.
std::optional<int64_t> ParseByteSize(std::string_view s);

// A record with the defaults and every option applied in order. Fails with
// the first option's error, or with "provide an option for either
// authn.Authenticator or authn.Keychain, not both". Resolves nothing and
// wraps no transport: FinishOptions does that for a target.
platform::Result<Options> ApplyOptions(const std::vector<Option>& options);

// Completes a record from ApplyOptions for an operation on `target`:
//  - auth: the keychain's answer for target when a keychain is set (its
//    error returned unchanged), else the given auth, else anonymous;
//  - transport: unless it is a transport::Wrapper (already authenticating),
//    wrapped in the retrying transport (DefaultRetryPredicate,
//    DefaultRetryStatusCodes, the back-off of transport::RetryOptions), and
//    then, with a user_agent, in NewUserAgent of that text.
platform::Status FinishOptions(Options& o, const name::Repository& target);

// ApplyOptions, then FinishOptions for target.
platform::Result<Options> MakeOptions(const name::Repository& target, const std::vector<Option>& options);

}  // namespace quarrystack::remote
