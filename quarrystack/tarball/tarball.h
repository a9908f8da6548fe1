// Layers made from tar archives: a file on disk, or anything that can be
// opened again and again. The layer reads its source when it is made, to
// learn its digests and size, and once more for every stream it hands out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs/fs.h"
#include "platform/io.h"
#include "quarrystack/compression/compression.h"
#include "quarrystack/image/hash.h"
#include "quarrystack/image/layer.h"
#include "quarrystack/image/media_type.h"

namespace quarrystack::tarball {

// The switch that turns on the eStargz form: exactly "1" enables it.
inline constexpr char kEstargzEnv[] = "QSTK_EXPERIMENT_ESTARGZ";

// What the maker of an archive already knows of it, having computed it
// while writing: the layer need not read the archive again to learn it.
struct KnownDigests {
  image::Hash digest;   // SHA-256 of the compressed blob
  image::Hash diff_id;  // SHA-256 of the uncompressed tar stream
  int64_t size = 0;     // bytes of the compressed blob

  bool operator==(const KnownDigests&) const = default;
};

// How an archive layer is made. A plain record: each member is independent
// of the others, so the order in which a caller sets them does not matter.
struct LayerOptions {
  image::MediaType media_type = image::kDockerGzipLayer;
  // How a source that is not compressed yet is compressed here (a
  // compressed source is served as it is, whatever this says).
  compression::Compression compression = compression::Compression::kGzip;
  int compression_level = 1;
  // Serve the blob in the eStargz form: the uncompressed stream is
  // converted on every opening of the compressed stream, which also sets the
  // "containerd.io/snapshot/stargz/toc.digest" annotation of the descriptor
  // and, when that stream is closed, the DiffID. Also turned on when the
  // environment variable kEstargzEnv is exactly "1".
  bool estargz = false;
  // Where kEstargzEnv is read; empty means the process environment.
  platform::GetenvFunc getenv;
  // The digests, when known: then the source is only peeked at (for its
  // compression), not read through. The caller answers for them; the push
  // that serves the blob still verifies nothing itself, but a registry
  // refuses a blob whose digest does not match. Ignored in the eStargz
  // form, whose blob is made here.
  std::optional<KnownDigests> known;
  // Opens the source from a byte offset without reading what precedes it
  // (a file seeks); empty when it cannot. Used only while the source is
  // served as it is (compressed already, not in the eStargz form): then the
  // layer is an image::SeekableLayer through it.
  std::function<platform::Result<std::unique_ptr<platform::io::ReadCloser>>(int64_t offset)> open_at;
};

// open_at for the file at path on fs: opens it and seeks.
std::function<platform::Result<std::unique_ptr<platform::io::ReadCloser>>(int64_t offset)> FileOpenerAt(
    platform::fs::FileSystem& fs, std::string path);

// A layer whose source is opened by `opener` (gzip, zstd or plain tar data,
// detected by its first bytes). Compressed data is served as it is; plain
// data is compressed here as the options say. Reads the source fully twice
// to compute the digest, size and DiffID. A media type that does not match
// the compression is only a warning on the library's warning log.
//
// The layer is immutable and safe for concurrent use; in the eStargz form
// the annotation and DiffID are rewritten (to the same values) under a lock
// whenever a compressed stream is opened or closed. Each stream returned is
// new and owned by the caller; it may outlive the layer.
platform::Result<std::shared_ptr<image::Layer>> LayerFromOpener(platform::io::Opener opener,
                                                                LayerOptions options = {});

// A layer whose source is the file at path, opened anew for every read.
platform::Result<std::shared_ptr<image::Layer>> LayerFromFile(const std::string& path, LayerOptions options = {});

}  // namespace quarrystack::tarball
