// The interface through which layers are read.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/io.h"
#include "quarrystack/image/hash.h"
#include "quarrystack/image/media_type.h"

namespace quarrystack::image {

// One layer of an image: a compressed blob (as a registry stores it) and the
// uncompressed tar stream it holds. Layers are shared between views, so they
// are held by std::shared_ptr. Each stream returned is new and owned (and
// closed) by the caller. Implementations say whether they are safe for
// concurrent use.
class Layer {
 public:
  virtual ~Layer() = default;
  // The Hash of the compressed blob.
  virtual platform::Result<Hash> Digest() = 0;
  // The Hash of the uncompressed tar stream.
  virtual platform::Result<Hash> DiffID() = 0;
  virtual platform::Result<std::unique_ptr<platform::io::ReadCloser>> Compressed() = 0;
  virtual platform::Result<std::unique_ptr<platform::io::ReadCloser>> Uncompressed() = 0;
  // Bytes of the compressed blob.
  virtual platform::Result<int64_t> Size() = 0;
  virtual platform::Result<image::MediaType> MediaType() = 0;
};

// A layer whose compressed blob can be read again from an offset without
// reading what comes before it: a file seeks, bytes in memory are sliced.
// Looked for at run time; a push goes on with a broken upload from where the
// registry stopped through it (CompressedFrom).
class SeekableLayer {
 public:
  virtual ~SeekableLayer() = default;
  // The compressed blob from byte `offset` on; a new stream owned by the
  // caller. REQUIRES: 0 <= offset <= the blob's size.
  virtual platform::Result<std::unique_ptr<platform::io::ReadCloser>> CompressedFrom(int64_t offset) = 0;
};

// A layer whose blob is still being written while it is read (a growing
// file): its size and digests are known only once the writing ends. Looked
// for at run time; an upload in chunks sends each chunk once it is written
// whole, and the last once the blob is complete.
class PendingLayer {
 public:
  virtual ~PendingLayer() = default;
  // Waits until the blob holds at least `n` bytes or is complete: gives its
  // size once it is complete (which may be below n), else nothing (n bytes
  // or more are written, more may follow). Fails with ctx's error when ctx
  // is done first, and with the writer's when it gave up.
  virtual platform::Result<std::optional<int64_t>> AwaitBytes(const platform::ContextPtr& ctx, int64_t n) = 0;
  // Waits until the blob is complete and gives its size. Fails as
  // AwaitBytes.
  platform::Result<int64_t> AwaitSize(const platform::ContextPtr& ctx) {
    const std::optional<int64_t> size = PW_TRY(AwaitBytes(ctx, std::numeric_limits<int64_t>::max()));
    return *size;  // no blob holds that many bytes: it is complete
  }
};

// The compressed blob of l from byte `offset` on: SeekableLayer's when l has
// it, else Compressed() with the first `offset` bytes read and dropped (so
// any layer whose blob can be read again qualifies; a streaming layer's
// second Compressed() fails). A blob shorter than offset fails with
// "blob ends before offset <offset>".
platform::Result<std::unique_ptr<platform::io::ReadCloser>> CompressedFrom(Layer& l, int64_t offset);

// rc with its first `offset` bytes read and dropped; rc is closed when this
// fails. Errors as CompressedFrom's.
platform::Result<std::unique_ptr<platform::io::ReadCloser>> SkipBytes(std::unique_ptr<platform::io::ReadCloser> rc,
                                                                       int64_t offset);

}  // namespace quarrystack::image
