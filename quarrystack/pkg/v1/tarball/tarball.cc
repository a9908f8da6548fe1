/*
 * Builds tar-archive layers from a source that can be opened repeatedly. LayerFromOpener detects
 * the source's compression and installs a matching pair of openers. It then runs the options
 * (eStargz first when the environment switch is "1") and warns when the media type does not fit
 * the compression field. Finally it reads the source to fill in the digest, size and DiffID. Each
 * later Compressed or Uncompressed call runs an opener again.
 */
#include "quarrystack/pkg/v1/tarball/tarball.h"

#include <cstdlib>

#include "platform/fs/fs.h"
#include "quarrystack/internal/and/and.h"
#include "quarrystack/internal/gzip/gzip.h"
#include "quarrystack/internal/zstd/zstd.h"
#include "quarrystack/pkg/logs/logs.h"

namespace quarrystack::v1::tarball {

namespace io = platform::io;
using internal::compression::Compression;
using platform::Result;
using platform::Unexpected;

// Built from the current fields, so an eStargz TOC annotation set by an opened stream shows up
// here.
Result<v1::Descriptor> layer::Descriptor() {
  v1::Descriptor d;
  d.MediaType = mediaType;
  d.Size = size;
  d.Digest = digest;
  d.Annotations = annotations;
  return d;
}

LayerOption WithMediaType(types::MediaType mediaType) {
  return [mediaType = std::move(mediaType)](layer& l) { l.mediaType = mediaType; };
}

LayerOption WithEstargz() {
  return [](layer& l) {
    // The openers below belong to the layer, so they may refer to it; the
    // streams they return may outlive it, so those hold a weak reference.
    layer* self = &l;
    std::weak_ptr<layer> weak = l.weak_from_this();
    // The previous uncompressed opener is captured by value before it is replaced below. The
    // replacement reads through compressedopener, so calling it here would recurse.
    io::Opener uncompressed = l.uncompressedopener;
    l.compressedopener = [self, weak, uncompressed]() -> Result<std::unique_ptr<io::ReadCloser>> {
      auto src = PW_TRY(uncompressed());
      // The options are copied on each opening and the layer's current level is appended. Options
      // applied after this one therefore still take effect.
      std::vector<internal::estargz::Option> opts = self->estgzopts;
      opts.push_back(internal::estargz::WithCompressionLevel(self->compressionLevel));
      auto conv = PW_TRY(internal::estargz::ReadCloser(std::move(src), opts));
      self->annotations[std::string(internal::estargz::kTOCJSONDigestAnnotation)] = conv.toc_digest.String();
      std::shared_ptr<internal::estargz::Blob> blob = std::move(conv.blob);
      return std::make_unique<internal::and_::ReadCloser>(
          std::make_unique<io::FuncReadCloser>(*blob, nullptr),
          [blob, weak]() -> platform::Status {
            PW_TRY(blob->Close());
            auto h = v1::NewHash(blob->DiffID());
            if (auto l = weak.lock()) l->diffID = h ? *h : Hash{};
            if (!h) return Unexpected(h.error());
            return platform::Ok();
          });
    };
    // Uncompressed now gunzips the eStargz blob, so both streams come from the same conversion.
    l.uncompressedopener = [self]() -> Result<std::unique_ptr<io::ReadCloser>> {
      auto rc = PW_TRY(self->compressedopener());
      return internal::gzip::UnzipReadCloser(std::move(rc));
    };
  };
}

namespace {

// One pass yields both digest and size. The close result is ignored, and a hashing error is
// returned only after the stream is closed.
platform::Status ComputeDigest(layer& l) {
  auto rc = PW_TRY(l.compressedopener());
  auto hs = v1::SHA256(*rc);
  (void)rc->Close();
  if (!hs) return Unexpected(hs.error());
  l.digest = hs->first;
  l.size = hs->second;
  return platform::Ok();
}

platform::Status ComputeDiffID(layer& l) {
  auto rc = PW_TRY(l.uncompressedopener());
  auto hs = v1::SHA256(*rc);
  (void)rc->Close();
  if (!hs) return Unexpected(hs.error());
  l.diffID = hs->first;
  return platform::Ok();
}

}  // namespace

Result<std::shared_ptr<v1::Layer>> LayerFromOpener(io::Opener opener, std::vector<LayerOption> opts) {
  Compression comp = PW_TRY(internal::compression::GetCompression(opener));

  auto l = std::make_shared<layer>(layer::Private{});
  layer* self = l.get();

  // Prepended so that caller options run afterwards and can override, for example,
  // compressionLevel.
  if (const char* env = std::getenv(kEstargzEnv); env != nullptr && std::string_view(env) == "1") {
    opts.insert(opts.begin(), WithEstargz());
  }

  switch (comp) {
    case Compression::kGzip:
      l->compressedopener = opener;
      l->uncompressedopener = [opener]() -> Result<std::unique_ptr<io::ReadCloser>> {
        auto rc = PW_TRY(opener());
        return internal::gzip::UnzipReadCloser(std::move(rc));
      };
      break;
    case Compression::kZstd:
      l->compressedopener = opener;
      l->uncompressedopener = [opener]() -> Result<std::unique_ptr<io::ReadCloser>> {
        auto rc = PW_TRY(opener());
        return internal::zstd::UnzipReadCloser(std::move(rc));
      };
      break;
    case Compression::kNone:
      // Plain data has no stored compressed form; compression happens each time the stream is
      // opened.
      l->uncompressedopener = opener;
      // The compression and level are read when the stream is opened, after
      // every option has had its say.
      l->compressedopener = [opener, self]() -> Result<std::unique_ptr<io::ReadCloser>> {
        auto rc = PW_TRY(opener());
        // compression defaults to kGzip, so any value other than kZstd gives gzip.
        if (self->compression == Compression::kZstd) {
          return internal::zstd::ReadCloserLevel(std::move(rc), self->compressionLevel);
        }
        return internal::gzip::ReadCloserLevel(std::move(rc), self->compressionLevel);
      };
      break;
  }

  // Options run after the openers are installed, because WithEstargz wraps them.
  for (const auto& opt : opts) opt(*l);

  // The check uses the compression field, not the detected source format. For example, setting
  // kZstd while keeping the default DockerGzipLayer only logs a warning.
  bool expected = true;
  if (l->compression == Compression::kGzip) {
    expected = l->mediaType == types::OCIGzipLayer || l->mediaType == types::OCINondistributableGzipLayer ||
               l->mediaType == types::DockerGzipLayer;
  } else if (l->compression == Compression::kZstd) {
    expected = l->mediaType == types::OCIZstdLayer;
  }
  if (!expected) {
    logs::Warn().Printf("Unexpected mediaType ({}) for selected compression in {} in LayerFromOpener().",
                        l->mediaType, l->compression);
  }

  // In the eStargz form, closing the stream opened here sets diffID through the weak reference, so
  // ComputeDiffID is skipped unless that left an empty Hash.
  PW_TRY(ComputeDigest(*l));
  if (l->diffID == Hash{}) PW_TRY(ComputeDiffID(*l));
  return l;
}

Result<std::shared_ptr<v1::Layer>> LayerFromFile(const std::string& path, std::vector<LayerOption> opts) {
  // Every opening reopens the file through the default filesystem.
  io::Opener opener = [path]() -> Result<std::unique_ptr<io::ReadCloser>> {
    auto f = PW_TRY(platform::fs::Default().Open(path));
    return std::unique_ptr<io::ReadCloser>(std::move(f));
  };
  return LayerFromOpener(std::move(opener), std::move(opts));
}

}  // namespace quarrystack::v1::tarball
