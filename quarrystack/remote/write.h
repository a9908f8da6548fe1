// Pushing images: Write uploads every blob an image's manifest names and
// then stores the manifest under a tag or digest.
//
// Blobs that the destination repository holds already are not sent again
// (one HEAD each); blobs of layers read from another repository of the same
// registry (MountableLayer) are mounted from there (one POST); the others
// are streamed (POST, PATCH, PUT) by `jobs` workers at once, with the
// configuration blob beside them. The manifest is stored only once every
// blob is in place, so a failed push never leaves a manifest that names a
// missing blob. A manifest with a "subject" is also recorded among that
// subject's referrers, under a fallback tag when the registry keeps none
// itself.
#pragma once

#include <vector>

#include "platform/error.h"
#include "quarrystack/image/image.h"
#include "quarrystack/name/name.h"
#include "quarrystack/remote/options.h"

namespace quarrystack::remote {

// Pushes img to ref (a Tag or a Digest) with the options applied in order.
//
// The push is one operation: its transport authenticates once for the
// scopes "repository:<repo>:push,pull" and "repository:<source>:pull" of
// each repository of the same registry that a layer can be mounted from.
// Each blob upload and the manifest store is one attempt that is repeated
// as a whole under the options' retry_backoff while DefaultRetryPredicate
// accepts its error (the retrying transport below does not repeat these requests on
// its own). Layers with the same digest are uploaded once; non-distributable
// layers are skipped unless allow_nondistributable_artifacts is set.
//
// A manifest refused for a blob that the registry does not see for a moment
// although this push found or put it there (MANIFEST_BLOB_UNKNOWN) is
// stored again after those blobs are checked and any really missing one is
// sent again, under the same retry_backoff (Writer::CommitImageManifest); a
// blob that stays unknown ends the push with the registry's refusal.
//
// The first failing upload cancels the others, and Write gives its error
// without storing the manifest. Write succeeds only when the registry has
// accepted the manifest (and the referrers update, for a manifest with a
// subject).
//
// Progress: with `updates`, every change of the count of bytes done is sent
// as an Update carrying the push's total (the distinct pushed layers, the
// configuration and the manifest); a failure of Write after the options
// were applied is sent as an Update carrying only the error; then the sink
// is closed. Options that fail to apply leave the sink untouched. An image
// with a streaming layer cannot be pushed with progress: "cannot use
// stream.Layer and WithProgress". An image with a layer still being written
// (image::PendingLayer, its size unknown) is counted once that layer is
// complete: the bytes sent before are counted but no update is sent until
// then, and the first update carries them, so that no update has done >
// total.
//
// An image holding a streaming layer (stream::Layer) gets its configuration
// uploaded after its layers, once the streaming layer's digests are known.
//
// Every task is joined before Write returns. img is read from several
// threads at once: it must be safe for concurrent use once its Layers have
// been listed (images from remote::Image, mutate and partial are).
platform::Status Write(const name::Reference& ref, image::Image& img, const std::vector<Option>& options = {});

}  // namespace quarrystack::remote
