#include "quarrystack/tarball/tarball.h"

#include <map>
#include <mutex>

#include "platform/fs/fs.h"
#include "quarrystack/compression/gzip.h"
#include "quarrystack/compression/zstd.h"
#include "quarrystack/logs/logs.h"
#include "quarrystack/partial/partial.h"
#include "quarrystack/tarball/internal/estargz.h"

namespace quarrystack::tarball {

namespace io = platform::io;
using compression::Compression;
using platform::Result;
using platform::Status;
using platform::Unexpected;

namespace {

// The archive layer: its openers, digests and settings. Made only by
// LayerFromOpener, which sets every member before handing it out.
//
// Thread safety: the members below are constant once LayerFromOpener has
// returned, except annotations_ and diff_id_, which the eStargz form
// rewrites whenever its compressed stream is opened or closed; they are
// guarded by mu_.
class ArchiveLayer final : public image::Layer, public partial::DescriptorProvider, public image::SeekableLayer {
 public:
  explicit ArchiveLayer(LayerOptions options) : options_(std::move(options)) {}

  Result<image::Hash> Digest() override { return digest_; }
  Result<image::Hash> DiffID() override {
    std::lock_guard<std::mutex> lock(mu_);
    return diff_id_;
  }
  Result<int64_t> Size() override { return size_; }
  Result<image::MediaType> MediaType() override { return options_.media_type; }
  Result<std::unique_ptr<io::ReadCloser>> Compressed() override { return compressed_opener_(); }
  Result<std::unique_ptr<io::ReadCloser>> Uncompressed() override { return uncompressed_opener_(); }
  Result<std::unique_ptr<io::ReadCloser>> CompressedFrom(int64_t offset) override {
    if (served_as_is_ && options_.open_at) return options_.open_at(offset);
    return image::SkipBytes(PW_TRY(compressed_opener_()), offset);
  }
  Result<image::Descriptor> Descriptor() override {
    image::Descriptor d;
    d.media_type = options_.media_type;
    d.size = size_;
    d.digest = digest_;
    std::lock_guard<std::mutex> lock(mu_);
    d.annotations = annotations_;
    return d;
  }

  // Sets the openers for a source of the given compression.
  void SetOpeners(io::Opener opener, Compression source);
  // Replaces both openers by the eStargz form of the uncompressed one.
  void UseEstargz(std::weak_ptr<ArchiveLayer> self);
  // Reads the compressed stream for the digest and size, then, unless the
  // eStargz form has set it, the uncompressed one for the DiffID.
  Status ComputeDigests();
  // Takes digests computed elsewhere.
  void SetDigests(const KnownDigests& known) {
    digest_ = known.digest;
    size_ = known.size;
    std::lock_guard<std::mutex> lock(mu_);
    diff_id_ = known.diff_id;
  }

 private:
  const LayerOptions options_;
  io::Opener compressed_opener_;
  io::Opener uncompressed_opener_;
  // Whether the compressed stream is the source itself.
  bool served_as_is_ = false;
  image::Hash digest_;
  int64_t size_ = 0;

  std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, std::string> annotations_;
  image::Hash diff_id_;
};

void ArchiveLayer::SetOpeners(io::Opener opener, Compression source) {
  switch (source) {
    case Compression::kGzip:
      served_as_is_ = true;
      compressed_opener_ = opener;
      uncompressed_opener_ = [opener]() -> Result<std::unique_ptr<io::ReadCloser>> {
        return compression::gzip::UnzipReadCloser(PW_TRY(opener()));
      };
      return;
    case Compression::kZstd:
      served_as_is_ = true;
      compressed_opener_ = opener;
      uncompressed_opener_ = [opener]() -> Result<std::unique_ptr<io::ReadCloser>> {
        return compression::zstd::UnzipReadCloser(PW_TRY(opener()));
      };
      return;
    case Compression::kNone:
      uncompressed_opener_ = opener;
      compressed_opener_ = [opener, codec = options_.compression,
                            level = options_.compression_level]() -> Result<std::unique_ptr<io::ReadCloser>> {
        auto rc = PW_TRY(opener());
        if (codec == Compression::kZstd) return compression::zstd::ReadCloserLevel(std::move(rc), level);
        return compression::gzip::ReadCloserLevel(std::move(rc), level);
      };
      return;
  }
}

void ArchiveLayer::UseEstargz(std::weak_ptr<ArchiveLayer> self) {
  // The streams may outlive the layer, so they reach it through a weak
  // reference; the openers themselves belong to the layer.
  io::Opener uncompressed = uncompressed_opener_;
  served_as_is_ = false;
  compressed_opener_ = [self, uncompressed,
                        level = options_.compression_level]() -> Result<std::unique_ptr<io::ReadCloser>> {
    auto conv = PW_TRY(internal::ConvertToEstargz(PW_TRY(uncompressed()), {.compression_level = level}));
    if (auto l = self.lock()) {
      std::lock_guard<std::mutex> lock(l->mu_);
      l->annotations_[std::string(internal::kTOCJSONDigestAnnotation)] = conv.toc_digest.String();
    }
    std::shared_ptr<internal::EstargzBlob> blob = std::move(conv.blob);
    return std::make_unique<io::FuncReadCloser>(*blob, [blob, self]() -> Status {
      PW_TRY(blob->Close());
      auto h = image::NewHash(blob->DiffID());
      if (auto l = self.lock()) {
        std::lock_guard<std::mutex> lock(l->mu_);
        l->diff_id_ = h ? *h : image::Hash{};
      }
      if (!h) return Unexpected(h.error());
      return platform::Ok();
    });
  };
  uncompressed_opener_ = [compressed = compressed_opener_]() -> Result<std::unique_ptr<io::ReadCloser>> {
    return compression::gzip::UnzipReadCloser(PW_TRY(compressed()));
  };
}

// SHA-256 and length of what opener gives; the stream's closing error counts
// only for streams whose closing finishes their data (the eStargz form).
Result<std::pair<image::Hash, int64_t>> HashStream(const io::Opener& opener) {
  auto rc = PW_TRY(opener());
  auto hs = image::SHA256(*rc);
  Status closed = rc->Close();
  if (!hs) return Unexpected(hs.error());
  PW_TRY(closed);
  return *hs;
}

Status ArchiveLayer::ComputeDigests() {
  std::tie(digest_, size_) = PW_TRY(HashStream(compressed_opener_));
  if (*DiffID() != image::Hash{}) return platform::Ok();
  image::Hash diff_id = PW_TRY(HashStream(uncompressed_opener_)).first;
  std::lock_guard<std::mutex> lock(mu_);
  diff_id_ = std::move(diff_id);
  return platform::Ok();
}

bool MediaTypeFits(const image::MediaType& m, Compression c) {
  switch (c) {
    case Compression::kGzip:
      return m == image::kOCIGzipLayer || m == image::kOCINondistributableGzipLayer || m == image::kDockerGzipLayer;
    case Compression::kZstd:
      return m == image::kOCIZstdLayer;
    case Compression::kNone:
      return true;
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<image::Layer>> LayerFromOpener(io::Opener opener, LayerOptions options) {
  Compression source = PW_TRY(compression::GetCompression(opener));

  const platform::GetenvFunc& getenv = options.getenv ? options.getenv : platform::Getenv;
  if (getenv(kEstargzEnv) == "1") options.estargz = true;

  if (!MediaTypeFits(options.media_type, options.compression)) {
    logs::Warn().Printf("Unexpected mediaType ({}) for selected compression in {} in LayerFromOpener().",
                        options.media_type, options.compression);
  }

  const bool estargz = options.estargz;
  const std::optional<KnownDigests> known = estargz ? std::nullopt : options.known;
  auto l = std::make_shared<ArchiveLayer>(std::move(options));
  l->SetOpeners(std::move(opener), source);
  if (estargz) l->UseEstargz(l);
  if (known) {
    l->SetDigests(*known);
  } else {
    PW_TRY(l->ComputeDigests());
  }
  return l;
}

Result<std::shared_ptr<image::Layer>> LayerFromFile(const std::string& path, LayerOptions options) {
  io::Opener opener = [path]() -> Result<std::unique_ptr<io::ReadCloser>> {
    return std::unique_ptr<io::ReadCloser>(PW_TRY(platform::fs::Default().Open(path)));
  };
  if (!options.open_at) options.open_at = FileOpenerAt(platform::fs::Default(), path);
  return LayerFromOpener(std::move(opener), std::move(options));
}

std::function<Result<std::unique_ptr<io::ReadCloser>>(int64_t offset)> FileOpenerAt(platform::fs::FileSystem& fs,
                                                                                    std::string path) {
  return [&fs, path = std::move(path)](int64_t offset) -> Result<std::unique_ptr<io::ReadCloser>> {
    std::unique_ptr<platform::fs::File> f = PW_TRY(fs.Open(path));
    if (offset > 0) {
      if (auto sought = f->Seek(offset); !sought) {
        f->Close().IgnoreError();  // the seek's error is the one to report
        return Unexpected(sought.error());
      }
    }
    return std::unique_ptr<io::ReadCloser>(std::move(f));
  };
}

}  // namespace quarrystack::tarball
