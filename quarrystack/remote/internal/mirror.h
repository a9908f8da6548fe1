// Registry mirrors of the public registry, named by PODWRIGHT_REGISTRY_MIRROR.
#pragma once

#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/error.h"
#include "quarrystack/name/name.h"

namespace quarrystack::remote::internal {

// The environment variable naming registry mirrors of the public registry.
inline constexpr std::string_view kMirrorVariable = "PODWRIGHT_REGISTRY_MIRROR";

// The references at which the mirrors named by PODWRIGHT_REGISTRY_MIRROR
// (read through getenv) serve ref, in the variable's order: none unless ref
// is on name::kDefaultRegistry. Each entry is a registry, host[:port], with
// blanks around it and empty entries ignored; the reference on a mirror has
// the same repository path (RepositoryStr, "library/" included) and
// identifier, and the mirror's own scheme rules. A path that the mirror's
// name cannot carry (its first element looks like a host) gets no mirrors.
// Fails with "PODWRIGHT_REGISTRY_MIRROR: <why>" for an entry that is no
// registry name.
platform::Result<std::vector<name::ReferencePtr>> MirrorReferences(const name::Reference& ref,
                                                                   const platform::GetenvFunc& getenv);

// Whether a read from a mirror failed because the mirror lacks what was
// asked for (a 404) or gave no answer at all (it could not be reached), so
// that the next source should be tried.
bool SkipsMirror(const platform::Error& err);

}  // namespace quarrystack::remote::internal
