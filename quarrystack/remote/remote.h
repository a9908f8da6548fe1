// Reading images from a registry: Get resolves a reference to its manifest
// (or index), Image gives the image it names (for an index, the child for
// the wanted platform) as a lazy image::Image whose configuration and
// layers are fetched, and verified against their digests, only when a
// caller reads them.
//
// Registry mirror: when the environment variable PODWRIGHT_REGISTRY_MIRROR
// (read through Options::getenv) holds a comma-separated list of registries
// (host[:port]), a reference on the public registry (name::kDefaultRegistry)
// is looked for at each mirror in turn, under the same repository path
// (with its "library/" prefix), with the mirror's own credentials (the
// keychain's answer for the mirror, never a fixed WithAuth authenticator)
// and scheme rules; a mirror that lacks the manifest (404) or cannot be
// reached is skipped, and the public registry is asked last. Once a mirror
// has answered, the image's blobs are read from it too. Only these reads
// meet mirrors: pushes always go to the registry named.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "quarrystack/image/image.h"
#include "quarrystack/name/name.h"
#include "quarrystack/remote/descriptor.h"
#include "quarrystack/remote/options.h"

namespace quarrystack::remote {

// Fetches the manifest that ref names, accepting every manifest type
// (AllManifestTypes), through MakeOptions for ref's repository and
// MakeFetcher. Errors: those of the options, of the authentication
// handshake and of Fetcher::FetchManifest, unchanged (a mirror's own errors
// other than 404 and unreachable come back as "registry mirror <host>: ...";
// a bad PODWRIGHT_REGISTRY_MIRROR entry as "PODWRIGHT_REGISTRY_MIRROR: ...").
platform::Result<Descriptor> Get(const name::Reference& ref, const std::vector<Option>& options = {});

// Get, then Descriptor::Image.
platform::Result<std::shared_ptr<image::Image>> Image(const name::Reference& ref,
                                                      const std::vector<Option>& options = {});

}  // namespace quarrystack::remote
