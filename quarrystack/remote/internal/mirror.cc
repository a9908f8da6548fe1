/*
 * Turns a reference on the public registry into references with the same repository path and
 * identifier on each mirror listed in kMirrorVariable. It also tells which mirror read failures
 * let a caller move on to the next source. MirrorReferences reads the variable through the given
 * getenv, so a null function or an unset variable yields no mirrors.
 */
#include "quarrystack/remote/internal/mirror.h"

#include <string>

#include "platform/http/http.h"
#include "platform/text/text.h"
#include "quarrystack/remote/descriptor.h"
#include "quarrystack/remote/transport/error.h"

namespace quarrystack::remote::internal {

using platform::Result;

Result<std::vector<name::ReferencePtr>> MirrorReferences(const name::Reference& ref,
                                                         const platform::GetenvFunc& getenv) {
  std::vector<name::ReferencePtr> out;
  // A reference on any other registry, or a missing getenv, gets an empty list rather than an
  // error.
  if (ref.RegistryStr() != name::kDefaultRegistry || !getenv) return out;
  const std::optional<std::string> value = getenv(kMirrorVariable);
  if (!value) return out;

  const std::string path = ref.RepositoryStr();
  for (std::string_view entry : platform::text::Split(*value, ",")) {
    entry = platform::text::TrimSpace(entry);
    if (entry.empty()) continue;
    auto mirror = name::NewRegistry(entry);
    if (!mirror) return platform::Unexpected(platform::Wrapf(mirror.error(), "{}", kMirrorVariable));
    // The mirror is the default registry of the parse, so a path whose first
    // element has no "." or ":" (every path of the public registry) lands on it.
    auto repo = name::NewRepository(path, {.default_registry = mirror->RegistryStr()});
    // Any mismatch drops every mirror, even those already added, instead of failing the call.
    if (!repo || repo->RegistryStr() != mirror->RegistryStr()) return std::vector<name::ReferencePtr>{};
    // A digest reference keeps its digest on each mirror; anything else is treated as a tag with
    // the same identifier.
    if (const auto* digest = dynamic_cast<const name::Digest*>(&ref)) {
      out.push_back(std::make_shared<name::Digest>(repo->Digest(digest->DigestStr())));
    } else {
      out.push_back(std::make_shared<name::Tag>(repo->Tag(ref.Identifier())));
    }
  }
  return out;
}

bool SkipsMirror(const platform::Error& err) {
  if (const auto* registry_err = platform::As<transport::RegistryError>(err)) return registry_err->status_code() == 404;
  return platform::As<platform::http::UrlError>(err) != nullptr;
}

}  // namespace quarrystack::remote::internal
