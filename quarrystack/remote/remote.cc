#include "quarrystack/remote/remote.h"

#include "quarrystack/logs/logs.h"
#include "quarrystack/remote/internal/mirror.h"

namespace quarrystack::remote {

using platform::Result;
using platform::Unexpected;

namespace {

// Get from one registry: options completed for ref's repository, the
// authentication handshake, the manifest.
Result<Descriptor> GetFrom(const name::Reference& ref, Options o, name::ReferencePtr origin) {
  PW_TRY(FinishOptions(o, ref.Context()));
  std::shared_ptr<const Fetcher> f = PW_TRY(MakeFetcher(ref, o, std::move(origin)));
  auto [bytes, record] = PW_TRY(f->FetchManifest(ref, AllManifestTypes()));
  return Descriptor(std::move(f), std::move(record), std::move(bytes), std::move(o.platform));
}

}  // namespace

Result<Descriptor> Get(const name::Reference& ref, const std::vector<Option>& options) {
  const Options base = PW_TRY(ApplyOptions(options));
  const std::vector<name::ReferencePtr> mirrors = PW_TRY(internal::MirrorReferences(ref, base.getenv));
  for (const name::ReferencePtr& mirror : mirrors) {
    Options o = base;
    // A fixed authenticator holds the public registry's credentials: a
    // mirror gets the keychain's answer for itself, or nothing.
    if (o.keychain == nullptr) o.auth = nullptr;
    auto got = GetFrom(*mirror, std::move(o), CopyReference(ref));
    if (got) return got;
    if (base.context->Err()) return Unexpected(got.error());
    if (!internal::SkipsMirror(got.error())) {
      return Unexpected(platform::Wrapf(got.error(), "registry mirror {}", mirror->RegistryStr()));
    }
    logs::Warn().Printf("registry mirror {} skipped: {}", mirror->RegistryStr(), got.error().Message());
  }
  return GetFrom(ref, base, nullptr);
}

Result<std::shared_ptr<image::Image>> Image(const name::Reference& ref, const std::vector<Option>& options) {
  Descriptor d = PW_TRY(Get(ref, options));
  return d.Image();
}

}  // namespace quarrystack::remote
