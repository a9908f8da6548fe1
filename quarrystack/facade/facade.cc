#include "quarrystack/facade/facade.h"

#include "platform/text/text.h"
#include "quarrystack/facade/internal/append.h"
#include "quarrystack/remote/remote.h"
#include "quarrystack/remote/write.h"

namespace quarrystack::facade {

using platform::Result;
using platform::Unexpected;

Option WithPlatform(std::optional<image::Platform> platform) {
  return [platform = std::move(platform)](Options& o) {
    if (platform) o.remote.push_back(remote::WithPlatform(*platform));
    o.platform = platform;
  };
}

Option Insecure() {
  return [](Options& o) {
    o.name.insecure = true;
    o.insecure = true;
  };
}

Option WithTransport(platform::http::TransportPtr t) {
  return [t = std::move(t)](Options& o) {
    o.remote.push_back(remote::WithTransport(t));
    o.transport = t;
  };
}

Option WithContext(platform::ContextPtr ctx) {
  return [ctx = std::move(ctx)](Options& o) { o.remote.push_back(remote::WithContext(ctx)); };
}

Option WithRetryBackoff(remote::transport::Backoff backoff) {
  return [backoff](Options& o) { o.remote.push_back(remote::WithRetryBackoff(backoff)); };
}

Option WithProgress(std::shared_ptr<remote::UpdateSink> updates) {
  return [updates = std::move(updates)](Options& o) { o.remote.push_back(remote::WithProgress(updates)); };
}

Option WithBlobReport(remote::BlobReport report) {
  return [report = std::move(report)](Options& o) { o.remote.push_back(remote::WithBlobReport(report)); };
}

Options MakeOptions(const std::vector<Option>& options) {
  Options o;
  o.keychain = authn::DefaultKeychain();
  o.remote.push_back(remote::WithAuthFromKeychain(o.keychain));
  for (const Option& option : options) {
    if (option) option(o);
  }
  if (o.insecure && o.transport == nullptr) WithTransport(platform::http::InsecureTransport())(o);
  return o;
}

namespace {

Result<name::ReferencePtr> Parse(std::string_view text, const Options& o) {
  auto ref = name::ParseReference(text, o.name);
  if (!ref) {
    return Unexpected(platform::WithCause(
        fmt::format("parsing reference {}: {}", platform::text::Quote(text), ref.error().Message()), ref.error()));
  }
  return std::move(*ref);
}

}  // namespace

Result<std::shared_ptr<image::Image>> Pull(std::string_view ref, const std::vector<Option>& options) {
  const Options o = MakeOptions(options);
  name::ReferencePtr parsed = PW_TRY(Parse(ref, o));
  return remote::Image(*parsed, o.remote);
}

Result<std::pair<std::shared_ptr<image::Image>, name::ReferencePtr>> GetImage(std::string_view ref,
                                                                              const std::vector<Option>& options) {
  const Options o = MakeOptions(options);
  name::ReferencePtr parsed = PW_TRY(Parse(ref, o));
  auto img = remote::Image(*parsed, o.remote);
  if (!img) {
    return Unexpected(platform::WithCause(
        fmt::format("reading image {}: {}", platform::text::Quote(parsed->String()), img.error().Message()),
        img.error()));
  }
  return std::pair{std::move(*img), std::move(parsed)};
}

Result<std::string> Config(std::string_view ref, const std::vector<Option>& options) {
  auto [img, parsed] = PW_TRY(GetImage(ref, options));
  return img->RawConfigFile();
}

Result<std::shared_ptr<image::Image>> Append(std::shared_ptr<image::Image> base, const std::vector<std::string>& paths,
                                              const DigestsByPath& known) {
  return internal::AppendFrom(std::move(base), paths, internal::Sources{.known = &known});
}

platform::Status Push(std::shared_ptr<image::Image> image, std::string_view ref, const std::vector<Option>& options) {
  if (image == nullptr) return Unexpected(platform::Error::New("invalid argument: image"));
  const Options o = MakeOptions(options);
  name::ReferencePtr parsed = PW_TRY(Parse(ref, o));
  return remote::Write(*parsed, *image, o.remote);
}

}  // namespace quarrystack::facade
