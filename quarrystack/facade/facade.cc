/*
 * Implements the façade: each operation parses its text reference with the name options of the
 * settings, then calls the registry client with options built again from those settings. Parse
 * puts the reference text in front of parse errors. GetImage puts the parsed reference's text in
 * front of the client's errors, while Pull passes them on unchanged. Append only hands its paths
 * and known digests to the internal appending code.
 */
#include "quarrystack/facade/facade.h"

#include "platform/text/text.h"
#include "quarrystack/facade/internal/append.h"
#include "quarrystack/remote/remote.h"
#include "quarrystack/remote/write.h"

namespace quarrystack::facade {

using platform::Result;
using platform::Unexpected;

name::Options NameOptions(const Settings& settings) {
  name::Options o;
  o.insecure = settings.insecure;
  return o;
}

std::vector<remote::Option> RemoteOptions(const Settings& settings) {
  std::vector<remote::Option> o;
  // The keychain option is always added, so a null keychain in the settings means the default one,
  // never none.
  o.push_back(remote::WithAuthFromKeychain(settings.keychain ? settings.keychain : authn::DefaultKeychain()));
  if (settings.platform) o.push_back(remote::WithPlatform(*settings.platform));
  // A chosen transport wins over insecure; insecure alone makes a new insecure transport on every
  // call.
  if (settings.transport) {
    o.push_back(remote::WithTransport(settings.transport));
  } else if (settings.insecure) {
    o.push_back(remote::WithTransport(platform::http::InsecureTransport()));
  }
  if (settings.context) o.push_back(remote::WithContext(settings.context));
  if (settings.retry_backoff) o.push_back(remote::WithRetryBackoff(*settings.retry_backoff));
  if (settings.progress) o.push_back(remote::WithProgress(settings.progress));
  if (settings.blob_report) o.push_back(remote::WithBlobReport(settings.blob_report));
  return o;
}

namespace {

Result<name::ReferencePtr> Parse(std::string_view text, const Settings& settings) {
  auto ref = name::ParseReference(text, NameOptions(settings));
  if (!ref) {
    // WithCause keeps the parse error as the cause, so callers can still test for it (for example
    // with IsBadName) under the added prefix.
    return Unexpected(platform::WithCause(
        fmt::format("parsing reference {}: {}", platform::text::Quote(text), ref.error().Message()), ref.error()));
  }
  return std::move(*ref);
}

}  // namespace

Result<std::shared_ptr<image::Image>> Pull(std::string_view ref, const Settings& settings) {
  name::ReferencePtr parsed = PW_TRY(Parse(ref, settings));
  // The client's errors come back unwrapped here, unlike in GetImage.
  return remote::Image(*parsed, RemoteOptions(settings));
}

Result<std::pair<std::shared_ptr<image::Image>, name::ReferencePtr>> GetImage(std::string_view ref,
                                                                              const Settings& settings) {
  name::ReferencePtr parsed = PW_TRY(Parse(ref, settings));
  auto img = remote::Image(*parsed, RemoteOptions(settings));
  if (!img) {
    return Unexpected(platform::WithCause(
        fmt::format("reading image {}: {}", platform::text::Quote(parsed->String()), img.error().Message()),
        img.error()));
  }
  return std::pair{std::move(*img), std::move(parsed)};
}

Result<std::string> Config(std::string_view ref, const Settings& settings) {
  auto [img, parsed] = PW_TRY(GetImage(ref, settings));
  return img->RawConfigFile();
}

Result<std::shared_ptr<image::Image>> Append(std::shared_ptr<image::Image> base, const std::vector<std::string>& paths,
                                              const DigestsByPath& known) {
  // Sources gets the address of known, which lives for the length of this call; the other members
  // of Sources keep their defaults.
  return internal::AppendFrom(std::move(base), paths, internal::Sources{.known = &known});
}

platform::Status Push(std::shared_ptr<image::Image> image, std::string_view ref, const Settings& settings) {
  // Checked before parsing, so a null image is reported even when ref is also bad.
  if (image == nullptr) return Unexpected(platform::Error::New("invalid argument: image"));
  name::ReferencePtr parsed = PW_TRY(Parse(ref, settings));
  return remote::Write(*parsed, *image, RemoteOptions(settings));
}

}  // namespace quarrystack::facade
