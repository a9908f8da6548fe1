// The eStargz form of a layer: a gzip tar blob that is also seekable. The
// blob is a concatenation of gzip members, so it stays a valid tar.gz; a new
// member starts at the top of the blob, at the payload of every non-empty
// regular file (and at every chunk of a large one), at the header of the
// table of contents ("stargz.index.json", the last tar entry) and at the
// 51-byte footer, whose gzip extra field holds the offset of the table's
// member. A reader can then fetch any file by its offset alone.
//
// This is the least converter the layer needs: no prioritised files (a
// ".no.prefetch.landmark" entry says so), no extended attributes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"
#include "quarrystack/image/hash.h"

namespace quarrystack::tarball::internal {

inline constexpr std::string_view kTOCTarName = "stargz.index.json";
inline constexpr std::string_view kNoPrefetchLandmark = ".no.prefetch.landmark";
// The descriptor annotation that carries the table's digest.
inline constexpr std::string_view kTOCJSONDigestAnnotation = "containerd.io/snapshot/stargz/toc.digest";
inline constexpr size_t kFooterSize = 51;
inline constexpr int64_t kDefaultChunkSize = 4 << 20;

// The converter's settings; each member independent of the others.
struct EstargzOptions {
  int compression_level = -1;  // zlib's levels; -1 is the codec's default
  int64_t chunk_size = kDefaultChunkSize;  // must be above 0
};

// A converted blob, spooled to an anonymous temporary file (removed when the
// blob is closed or destroyed). Reading gives the blob from its start.
// Not safe for concurrent use.
class EstargzBlob final : public platform::io::ReadCloser {
 public:
  EstargzBlob(std::FILE* f, int64_t size, std::string toc_digest, std::string diff_id)
      : f_(f), size_(size), toc_digest_(std::move(toc_digest)), diff_id_(std::move(diff_id)) {}
  ~EstargzBlob() override;
  EstargzBlob(const EstargzBlob&) = delete;
  EstargzBlob& operator=(const EstargzBlob&) = delete;

  platform::Result<size_t> Read(std::span<char> buf) override;
  platform::Status Close() override;

  int64_t Size() const { return size_; }
  // "sha256:<hex>" of the table-of-contents JSON.
  const std::string& TOCDigest() const { return toc_digest_; }
  // "sha256:<hex>" of the blob's uncompressed content.
  const std::string& DiffID() const { return diff_id_; }

 private:
  std::FILE* f_;
  int64_t size_;
  std::string toc_digest_;
  std::string diff_id_;
};

// Converts an uncompressed tar stream into an eStargz blob. Reads `tar` to
// the end; does not close it. Memory use is bounded: the blob goes to a
// temporary file as it is made.
platform::Result<std::unique_ptr<EstargzBlob>> BuildEstargz(platform::io::Reader& tar, const EstargzOptions& opts);

struct EstargzConversion {
  std::unique_ptr<EstargzBlob> blob;
  image::Hash toc_digest;
};

// Converts the tar stream `src` with `opts`, closing `src` on every way out,
// and returns the blob with the parsed digest of its table of contents.
// REQUIRES: src != nullptr.
platform::Result<EstargzConversion> ConvertToEstargz(std::unique_ptr<platform::io::ReadCloser> src,
                                                     const EstargzOptions& opts);

}  // namespace quarrystack::tarball::internal
