// The image operations façade: one-call operations that take image
// references as text, through which the rest of the program talks to
// registries. Its options become the reference options (name::Options) and
// the remote options (remote::Option) of each call. Append, which makes
// layers of files, belongs here too, as the step between Pull and Push.
//
// Options are functions applied in order to a fresh record, because the
// order matters: remote options are passed on in the order they were added,
// and the insecure transport is added only after every option has run (so
// that a WithTransport given before or after Insecure wins).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/http/http.h"
#include "quarrystack/authn/keychain.h"
#include "quarrystack/image/image.h"
#include "quarrystack/image/platform.h"
#include "quarrystack/name/name.h"
#include "quarrystack/remote/options.h"
#include "quarrystack/tarball/tarball.h"

namespace quarrystack::facade {

// The façade's options record.
struct Options {
  // Passed to reference parsing.
  name::Options name;
  // Passed to every registry operation, in order. MakeOptions starts it
  // with remote::WithAuthFromKeychain(keychain).
  std::vector<remote::Option> remote;
  // The platform the caller asked for, if any.
  std::optional<image::Platform> platform;
  // The keychain in use.
  authn::KeychainPtr keychain;
  // The transport handed to the registry client, when one was chosen.
  platform::http::TransportPtr transport;
  // The registry may be insecure (plain http, unverified certificates).
  bool insecure = false;
};

using Option = std::function<void(Options&)>;

// With a platform: appends remote::WithPlatform of it to `remote`. In every
// case sets `platform` to it.
Option WithPlatform(std::optional<image::Platform> platform);
// Sets the reference option `insecure` and `insecure`.
Option Insecure();
// Appends remote::WithTransport(t) to `remote` and sets `transport`.
Option WithTransport(platform::http::TransportPtr t);
// Appends remote::WithContext(ctx) to `remote`: every request of the call,
// and the reading of what a pulled image's layers hold, ends when ctx is
// done.
Option WithContext(platform::ContextPtr ctx);
// Appends remote::WithRetryBackoff(backoff) to `remote`: the schedule of
// the whole-attempt retries of a push.
Option WithRetryBackoff(remote::transport::Backoff backoff);
// Appends remote::WithProgress(updates) to `remote`: a push sends its
// progress there (and fails to count an image with a streaming layer).
Option WithProgress(std::shared_ptr<remote::UpdateSink> updates);
// Appends remote::WithBlobReport(report) to `remote`: a push tells it what
// became of each blob (already there, mounted, sent).
Option WithBlobReport(remote::BlobReport report);

// The record for a call: the defaults (keychain: authn::DefaultKeychain(),
// remote: WithAuthFromKeychain of it), every option in order, and then, when
// `insecure` is set and no transport was chosen, WithTransport of a new copy
// of the default transport that accepts any server certificate
// (platform::http::InsecureTransport()), made once.
Options MakeOptions(const std::vector<Option>& options);

// The image that `ref` names (for an index, the child for the platform of
// the options, by default linux/amd64). Errors: "parsing reference %q: %w"
// (the text as given), and the registry client's, unchanged.
platform::Result<std::shared_ptr<image::Image>> Pull(std::string_view ref, const std::vector<Option>& options = {});

// Pull, giving the parsed reference too; the registry client's errors come
// back as "reading image %q: %w" (the reference's text form).
platform::Result<std::pair<std::shared_ptr<image::Image>, name::ReferencePtr>> GetImage(
    std::string_view ref, const std::vector<Option>& options = {});

// The bytes of the configuration blob of the image that `ref` names, exactly
// as the registry stores them (verified against their digest). Errors:
// those of GetImage, and of fetching the blob, unchanged.
platform::Result<std::string> Config(std::string_view ref, const std::vector<Option>& options = {});

// A new image: base with one layer appended per path, in order
// (mutate::AppendLayers). Each layer gets the media type that matches the
// base's manifest: kOCIGzipLayer on an OCI manifest, kDockerGzipLayer on any
// other. On a base whose configuration says the operating system "windows"
// (exactly), each layer is first converted to the Windows layer layout
// (windows::Windows; a converted layer is a kDockerGzipLayer).
//
// A regular file becomes an archive layer (tarball::LayerFromOpener), read
// now for its digests and again whenever its blob is read. The path "-"
// (standard input) and anything that is not a regular file (a named pipe,
// a device) become streaming layers (stream::Layer), read once, while the
// image is pushed; standard input stays open after it.
//
// Errors: "invalid argument: base"; "getting base image: %w" (its
// configuration); "getting base image media type: %w"; "reading layer %q:
// %w" (the path as given); "converting %q for Windows: %w"; those of
// AppendLayers, unchanged.
//
// `known` holds, by path as given, the digests of regular files that the
// caller wrote and hashed itself: such a file is not read through for them
// (the caller answers for them; a registry refuses a blob whose digest does
// not match).
using DigestsByPath = std::map<std::string, tarball::KnownDigests, std::less<>>;
platform::Result<std::shared_ptr<image::Image>> Append(std::shared_ptr<image::Image> base,
                                                       const std::vector<std::string>& paths,
                                                       const DigestsByPath& known = {});

// Pushes image to `ref` (remote::Write) with the remote options of the
// façade options. Errors: "invalid argument: image" for a null image,
// "parsing reference %q: %w" (the text as given), and remote::Write's,
// unchanged.
platform::Status Push(std::shared_ptr<image::Image> image, std::string_view ref,
                      const std::vector<Option>& options = {});

}  // namespace quarrystack::facade
