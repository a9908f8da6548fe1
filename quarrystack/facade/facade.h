// The image operations façade: one-call operations that take image
// references as text, through which the rest of the program talks to
// registries. Each call takes the settings of the run (Settings), a plain
// record, and translates it once into the reference options (NameOptions)
// and the registry client's options (RemoteOptions). Append, which makes
// layers of files, belongs here too, as the step between Pull and Push.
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

// The settings of a call. Each stands on its own; the defaults are the
// registry client's.
struct Settings {
  // The platform wanted when a reference names an index (the client's
  // default, linux/amd64, when unset).
  std::optional<image::Platform> platform;
  // The registry may be insecure: plain http for the reference, and, unless
  // `transport` is set, a new copy of the default transport that accepts any
  // server certificate (platform::http::InsecureTransport()), made per call.
  bool insecure = false;
  // The base transport of every request; null for the default one.
  platform::http::TransportPtr transport;
  // Every request of the call, and the reading of what a pulled image's
  // layers hold, end when it is done; null for none.
  platform::ContextPtr context;
  // The schedule of the whole-attempt retries of a push; unset for the
  // client's default (1s, then three times as long, three attempts).
  std::optional<remote::transport::Backoff> retry_backoff;
  // A push sends its progress there (and fails to count an image with a
  // streaming layer); null for none.
  std::shared_ptr<remote::UpdateSink> progress;
  // A push tells it what became of each blob (already there, mounted,
  // sent); empty for none.
  remote::BlobReport blob_report;
  // The credentials; null for authn::DefaultKeychain().
  authn::KeychainPtr keychain;
};

// The reference options of `settings`: `insecure` passed on.
name::Options NameOptions(const Settings& settings);
// The registry client's options of `settings`: the keychain (or the default
// one), and each setting that is set; with `insecure` and no transport, the
// insecure copy of the default transport.
std::vector<remote::Option> RemoteOptions(const Settings& settings);

// The image that `ref` names (for an index, the child for the platform of
// the settings, by default linux/amd64). Errors: "parsing reference %q: %w"
// (the text as given), and the registry client's, unchanged.
platform::Result<std::shared_ptr<image::Image>> Pull(std::string_view ref, const Settings& settings = {});

// Pull, giving the parsed reference too; the registry client's errors come
// back as "reading image %q: %w" (the reference's text form).
platform::Result<std::pair<std::shared_ptr<image::Image>, name::ReferencePtr>> GetImage(
    std::string_view ref, const Settings& settings = {});

// The bytes of the configuration blob of the image that `ref` names, exactly
// as the registry stores them (verified against their digest). Errors:
// those of GetImage, and of fetching the blob, unchanged.
platform::Result<std::string> Config(std::string_view ref, const Settings& settings = {});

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

// Pushes image to `ref` (remote::Write) with the registry client's options
// of `settings`. Errors: "invalid argument: image" for a null image,
// "parsing reference %q: %w" (the text as given), and remote::Write's,
// unchanged.
platform::Status Push(std::shared_ptr<image::Image> image, std::string_view ref,
                      const Settings& settings = {});

}  // namespace quarrystack::facade
