/*
 * Checks the extenders and derivations against in-memory test sources that count their calls. The
 * tests verify both the values produced and how often underlying streams are opened, requested and
 * closed. Compressed layers are run across gzip, zstd, plain, short and empty blobs, and
 * uncompressed layers for one-time compression shared across threads. Compressed images are
 * checked for values derived from raw documents and for error texts. Uncompressed images are
 * checked for the manifest they build, including under a transient failure. Blobs are made with
 * the real gzip and zstd writers, so decompression runs on genuine streams.
 */
#include "quarrystack/partial/partial.h"

#include <thread>

#include <gtest/gtest.h>

#include "quarrystack/compression/gzip.h"
#include "quarrystack/compression/zstd.h"
#include "testsupport/images/images.h"

namespace quarrystack::partial {
namespace {

namespace io = platform::io;
namespace json = platform::json;
using testsupport::images::CallCounts;
using testsupport::images::MemoryCompressedImage;
using testsupport::images::MemoryCompressedLayer;
using testsupport::images::MemoryUncompressedImage;
using testsupport::images::MemoryUncompressedLayer;
using testsupport::images::Sha256Of;
using testsupport::images::TarWithFile;

// Reads a stream to its end and closes it, recording a test failure for either error. It returns
// an empty string when reading fails, so the caller's comparison still runs.
std::string ReadAllClose(std::unique_ptr<io::ReadCloser> rc) {
  auto data = io::ReadAll(*rc);
  EXPECT_TRUE(data.has_value()) << data.error().Message();
  EXPECT_TRUE(rc->Close().has_value());
  return data.value_or("");
}

std::string Gzip(const std::string& data) {
  return ReadAllClose(::quarrystack::compression::gzip::ReadCloser(std::make_unique<io::BytesReader>(data)));
}

std::string Zstd(const std::string& data) {
  return ReadAllClose(::quarrystack::compression::zstd::ReadCloserLevel(std::make_unique<io::BytesReader>(data), 3));
}

// Shared layer payload; its SHA-256 is the DiffID expected of every wrapper over it.
const std::string kTar = TarWithFile("hello.txt", "hello, layer\n");

TEST(CompressedToLayerTest, DetectsTheBlobsCompression) {
  struct Case {
    std::string name, blob, plain;
  };
  // plain is what Uncompressed must yield: the tar for gzip and zstd, and the blob itself when no
  // signature matches.
  const Case cases[] = {
      {"gzip", Gzip(kTar), kTar},
      {"zstd", Zstd(kTar), kTar},
      {"plain tar", kTar, kTar},
      // Shorter than the zstd signature it starts with: not compressed.
      {"three bytes", "\x28\xb5\x2f", "\x28\xb5\x2f"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto counts = std::make_shared<CallCounts>();
    auto l = CompressedToLayer(std::make_shared<MemoryCompressedLayer>(c.blob, image::kDockerGzipLayer, counts));
    EXPECT_EQ(ReadAllClose(l->Uncompressed().value()), c.plain);
    // Closing the decompressed stream closed the blob stream.
    EXPECT_EQ(counts->closes.load(), 1);
    // DiffID opens a second blob stream and closes it after hashing, which raises the close count
    // to two.
    EXPECT_EQ(l->DiffID().value(), Sha256Of(c.plain));
    EXPECT_EQ(counts->closes.load(), 2);
    // Digest and Size pass through from the inner layer, so they describe the blob as stored,
    // compressed or not.
    EXPECT_EQ(l->Digest().value(), Sha256Of(c.blob));
    EXPECT_EQ(l->Size().value(), static_cast<int64_t>(c.blob.size()));
    EXPECT_EQ(l->MediaType().value(), image::kDockerGzipLayer);
  }
}

TEST(CompressedToLayerTest, BrokenGzipFailsAndClosesTheBlob) {
  auto counts = std::make_shared<CallCounts>();
  // Begins like a gzip stream but does not continue as one, so detection picks gzip and opening
  // the decompressor then fails.
  auto l = CompressedToLayer(std::make_shared<MemoryCompressedLayer>(std::string("\x1f\x8b\x00\x00garbage", 11),
                                                                     image::kDockerGzipLayer, counts));
  EXPECT_FALSE(l->Uncompressed().has_value());
  EXPECT_FALSE(l->DiffID().has_value());
  // Both failed calls still closed the blob stream they had opened, one close each.
  EXPECT_EQ(counts->closes.load(), 2);
}

// A blob whose stream fails on its first read and counts its closes.
class UnreadableBlob : public CompressedLayer {
 public:
  platform::Result<std::unique_ptr<io::ReadCloser>> Compressed() override {
    class Failing : public io::ReadCloser {
     public:
      explicit Failing(UnreadableBlob* owner) : owner_(owner) {}
      platform::Result<size_t> Read(std::span<char>) override { return platform::Unexpected(owner_->err); }
      platform::Status Close() override {
        ++owner_->closes;
        return platform::Ok();
      }

     private:
      UnreadableBlob* owner_;
    };
    // The stream writes back into its owning layer, which the test's shared_ptr keeps alive for
    // the whole test.
    return std::make_unique<Failing>(this);
  }
  platform::Result<image::Hash> Digest() override { return image::Hash{}; }
  platform::Result<image::MediaType> MediaType() override { return image::MediaType(image::kOCIGzipLayer); }
  platform::Result<int64_t> Size() override { return 0; }
  platform::Error err = platform::Error::New("disk gone");
  int closes = 0;
};

TEST(CompressedToLayerTest, ReadFailureWhilePeekingClosesTheBlob) {
  auto inner = std::make_shared<UnreadableBlob>();
  auto l = CompressedToLayer(inner);
  auto u = l->Uncompressed();
  ASSERT_FALSE(u.has_value());
  // The read error from peeking reaches the caller unchanged, and the blob stream is closed even
  // though no reader was handed out.
  EXPECT_TRUE(u.error().SameAs(inner->err));
  EXPECT_EQ(inner->closes, 1);
}

// A compressed layer that knows its DiffID and its descriptor.
class KnowingLayer : public MemoryCompressedLayer, public DiffIdProvider, public DescriptorProvider, public ExistenceChecker {
 public:
  using MemoryCompressedLayer::MemoryCompressedLayer;
  platform::Result<image::Hash> DiffID() override { return image::Hash{"sha256", "own"}; }
  platform::Result<image::Descriptor> Descriptor() override { return image::Descriptor{.media_type = "own"}; }
  platform::Result<bool> Exists() override { return false; }
};

TEST(CompressedToLayerTest, OwnCapabilitiesSeenThroughWrappers) {
  auto counts = std::make_shared<CallCounts>();
  auto inner = std::make_shared<KnowingLayer>(Gzip(kTar), image::kOCIGzipLayer, counts);
  // Wrapping a wrapped layer still finds the source's own capabilities.
  auto l = CompressedToLayer(inner);
  // DiffID comes from the inner DiffIdProvider, while Descriptor and Exists reach their
  // capabilities through Inner.
  EXPECT_EQ(l->DiffID().value().hex, "own");
  EXPECT_EQ(partial::Descriptor(*l).value().media_type, "own");
  EXPECT_FALSE(Exists(*l).value());
  // No blob stream was opened; every answer came from the source's own capabilities.
  EXPECT_EQ(counts->compressed.load(), 0);
}

TEST(UncompressedToLayerTest, CompressesOnceAndKeepsTheResult) {
  auto counts = std::make_shared<CallCounts>();
  auto l = UncompressedToLayer(std::make_shared<MemoryUncompressedLayer>(kTar, image::kOCIGzipLayer, counts));
  image::Hash digest = l->Digest().value();
  int64_t size = l->Size().value();
  // Digest and Size together compressed once: one uncompressed stream was opened and closed.
  EXPECT_EQ(counts->uncompressed.load(), 1);
  EXPECT_EQ(counts->closes.load(), 1);

  // A second compression (the upload) gives the same bytes.
  std::string blob = ReadAllClose(l->Compressed().value());
  EXPECT_EQ(Sha256Of(blob), digest);
  EXPECT_EQ(static_cast<int64_t>(blob.size()), size);
  EXPECT_EQ(l->DiffID().value(), Sha256Of(kTar));
  EXPECT_EQ(l->MediaType().value(), image::kOCIGzipLayer);
  // This source has no ExistenceChecker, so Exists opens Compressed, which in turn opens the
  // uncompressed stream.
  EXPECT_TRUE(Exists(*l).value());

  // Descriptor reuses the cached size and digest, so it opens no stream.
  auto d = partial::Descriptor(*l).value();
  EXPECT_EQ(d.digest, digest);
  EXPECT_EQ(d.size, size);
  EXPECT_EQ(d.media_type, image::kOCIGzipLayer);
  EXPECT_EQ(counts->uncompressed.load(), 3);  // Compressed and Exists each opened it
}

class FailingUncompressed : public UncompressedLayer {
 public:
  platform::Result<image::Hash> DiffID() override { return image::Hash{}; }
  platform::Result<image::MediaType> MediaType() override { return image::MediaType(image::kDockerGzipLayer); }
  platform::Result<std::unique_ptr<io::ReadCloser>> Uncompressed() override {
    ++calls;
    return platform::Unexpected(err);
  }
  platform::Error err = platform::Error::New("no data");
  std::atomic<int> calls{0};
};

TEST(UncompressedToLayerTest, FailureIsKeptAndNotRetried) {
  auto inner = std::make_shared<FailingUncompressed>();
  auto l = UncompressedToLayer(inner);
  auto d = l->Digest();
  auto s = l->Size();
  ASSERT_FALSE(d.has_value());
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(d.error().SameAs(inner->err));
  EXPECT_TRUE(s.error().SameAs(inner->err));
  // The single stored failure answered both calls; the inner stream was requested only once.
  EXPECT_EQ(inner->calls.load(), 1);
  // Exists calls Compressed afresh, which asks the inner layer again and fails, bringing calls to
  // two.
  EXPECT_FALSE(Exists(*l).has_value());
  // A new wrapper has its own, empty cache.
  EXPECT_FALSE(UncompressedToLayer(inner)->Digest().has_value());
  // Three requests in all: the cached attempt, the one from Exists, and the one from the new
  // wrapper.
  EXPECT_EQ(inner->calls.load(), 3);
}

TEST(UncompressedToLayerTest, ConcurrentCallersShareOneComputation) {
  auto counts = std::make_shared<CallCounts>();
  std::string big = TarWithFile("big.bin", testsupport::images::RandomBytes(1 << 20, 7));
  auto l = UncompressedToLayer(std::make_shared<MemoryUncompressedLayer>(big, image::kDockerGzipLayer, counts));
  constexpr int kThreads = 8;
  std::vector<image::Hash> digests(kThreads);
  std::vector<int64_t> sizes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Half the threads ask Digest first and half ask Size first, so either method may be the one
      // that runs the shared computation.
      if (t % 2 == 0) {
        digests[t] = l->Digest().value();
        sizes[t] = l->Size().value();
      } else {
        sizes[t] = l->Size().value();
        digests[t] = l->Digest().value();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Despite eight threads and both call orders, the inner stream was opened once.
  EXPECT_EQ(counts->uncompressed.load(), 1);
  for (int t = 1; t < kThreads; ++t) {
    EXPECT_EQ(digests[t], digests[0]);
    EXPECT_EQ(sizes[t], sizes[0]);
  }
}

// A compressed image of the given blobs, with a manifest and configuration
// that list them (diff ids from the uncompressed forms).
std::shared_ptr<MemoryCompressedImage> CompressedCore(const std::vector<std::string>& tars,
                                                      std::string config_media_type = image::kDockerConfig,
                                                      int extra_diff_ids = 0) {
  auto core = std::make_shared<MemoryCompressedImage>();
  image::ConfigFile cfg;
  cfg.os = "linux";
  // diff_ids starts as an empty list rather than absent, so the push_back calls below have a
  // vector to extend.
  cfg.root_fs = {"layers", std::vector<image::Hash>{}};
  image::Manifest m;
  m.schema_version = 2;
  m.media_type = image::kDockerManifestV2;
  m.layers.emplace();
  for (const std::string& tar : tars) {
    std::string blob = Gzip(tar);
    auto l = std::make_shared<MemoryCompressedLayer>(blob, image::kDockerGzipLayer);
    // Layers are keyed by blob digest, the key that the core's LayerByDigest receives.
    core->layers[l->Digest().value()] = l;
    m.layers->push_back({.media_type = image::kDockerGzipLayer,
                         .size = static_cast<int64_t>(blob.size()),
                         .digest = l->Digest().value()});
    cfg.root_fs.diff_ids->push_back(Sha256Of(tar));
  }
  // Appends DiffIDs with no matching layer, so the two lists differ in length and the mapping
  // errors can be provoked.
  for (int i = 0; i < extra_diff_ids; ++i) cfg.root_fs.diff_ids->push_back(Sha256Of(std::to_string(i)));
  core->raw_config = json::Marshal(cfg).value();
  // Set after the configuration is marshalled, because the descriptor must record that exact
  // JSON's size and digest.
  m.config = {.media_type = config_media_type,
              .size = static_cast<int64_t>(core->raw_config.size()),
              .digest = Sha256Of(core->raw_config)};
  core->raw_manifest = json::Marshal(m).value();
  return core;
}

TEST(CompressedToImageTest, DerivesEverythingFromTheRawDocuments) {
  std::vector<std::string> tars = {TarWithFile("a", "1"), TarWithFile("b", "2")};
  auto core = CompressedCore(tars);
  auto img = CompressedToImage(core);

  EXPECT_EQ(img->Digest().value(), Sha256Of(core->raw_manifest));
  EXPECT_EQ(img->Size().value(), static_cast<int64_t>(core->raw_manifest.size()));
  EXPECT_EQ(img->ConfigName().value(), Sha256Of(core->raw_config));
  EXPECT_EQ(img->ConfigFile().value().os, "linux");
  image::Manifest m = img->Manifest().value();
  ASSERT_EQ(m.layers->size(), 2u);

  auto layers = img->Layers().value();
  ASSERT_EQ(layers.size(), 2u);
  for (size_t i = 0; i < layers.size(); ++i) {
    EXPECT_EQ(layers[i]->Digest().value(), m.layers->at(i).digest);
    EXPECT_EQ(layers[i]->DiffID().value(), Sha256Of(tars[i]));
    // LayerByDiffID maps the DiffID back to its blob digest by position before the core's lookup.
    EXPECT_EQ(img->LayerByDiffID(Sha256Of(tars[i])).value()->Digest().value(), m.layers->at(i).digest);
  }
  EXPECT_EQ(BlobToDiffID(*img, m.layers->at(1).digest).value(), Sha256Of(tars[1]));
  EXPECT_EQ(DiffIDToBlob(*img, Sha256Of(tars[0])).value(), m.layers->at(0).digest);
  EXPECT_EQ(BlobSize(*img, m.layers->at(0).digest).value(), m.layers->at(0).size);

  // Nothing is cached: every derived value read the manifest again.
  int before = core->counts->raw_manifest.load();
  img->Manifest().IgnoreError();
  img->Digest().IgnoreError();
  EXPECT_EQ(core->counts->raw_manifest.load(), before + 2);
}

TEST(CompressedToImageTest, ErrorTexts) {
  // Two layers but three DiffIDs, so every mapping fails at the length check before any search.
  auto core = CompressedCore({TarWithFile("a", "1"), TarWithFile("b", "2")}, image::kDockerConfig, 1);
  auto img = CompressedToImage(core);
  image::Manifest m = img->Manifest().value();
  image::Hash unknown{"sha256", std::string(64, 'f')};
  struct Case {
    std::string name;
    platform::Error err;
    std::string want;
  };
  // Both mapping directions, and LayerByDiffID through them, report the length mismatch before
  // looking for the hash, even for an unknown one.
  const Case cases[] = {
      {"mismatch", BlobToDiffID(*img, m.layers->at(0).digest).error(), "mismatched fs layers (2) and diff ids (3)"},
      {"mismatch on diffID", DiffIDToBlob(*img, unknown).error(), "mismatched fs layers (2) and diff ids (3)"},
      {"layer by diffID", img->LayerByDiffID(unknown).error(), "mismatched fs layers (2) and diff ids (3)"},
      {"blob not found", BlobDescriptor(*img, unknown).error(), "blob sha256:" + unknown.hex + " not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.want);
  }

  // With matching lists the searches do run, and each direction reports the unknown hash in its
  // own wording.
  auto good = CompressedToImage(CompressedCore({TarWithFile("a", "1")}));
  EXPECT_EQ(BlobToDiffID(*good, unknown).error().Message(), "unknown blob sha256:" + unknown.hex);
  EXPECT_EQ(DiffIDToBlob(*good, unknown).error().Message(), "unknown diffID sha256:" + unknown.hex);
  // The configuration digest is found by BlobDescriptor even though it is not a layer.
  EXPECT_EQ(BlobDescriptor(*good, good->Manifest().value().config.digest).value(), good->Manifest().value().config);
}

class NoManifest : public MemoryCompressedImage {
 public:
  platform::Result<std::string> RawManifest() override { return platform::Unexpected(platform::Error::New("gone")); }
};

TEST(CompressedToImageTest, SizeOfUnreadableManifestFails) {
  auto img = CompressedToImage(std::make_shared<NoManifest>());
  auto size = img->Size();
  ASSERT_FALSE(size.has_value());
  // The core's error reaches Size unchanged.
  EXPECT_EQ(size.error().Message(), "gone");
  // Layers fails too, because FSLayers needs the manifest.
  EXPECT_FALSE(img->Layers().has_value());
}

TEST(ConfigLayerTest, ServesTheConfigurationBlobAsOCIConfig) {
  auto core = CompressedCore({TarWithFile("a", "1")}, image::kDockerConfig);
  auto img = CompressedToImage(core);
  // The image has no ConfigLayerProvider, so a layer is built from ConfigName and RawConfigFile.
  // It carries the OCI config type even though the manifest names the Docker one.
  auto cl = ConfigLayer(*img).value();
  EXPECT_EQ(cl->MediaType().value(), image::kOCIConfig);
  EXPECT_EQ(cl->Digest().value(), Sha256Of(core->raw_config));
  EXPECT_EQ(cl->DiffID().value(), Sha256Of(core->raw_config));
  EXPECT_EQ(cl->Size().value(), static_cast<int64_t>(core->raw_config.size()));
  EXPECT_EQ(ReadAllClose(cl->Compressed().value()), core->raw_config);
  EXPECT_EQ(ReadAllClose(cl->Uncompressed().value()), core->raw_config);
}

class OwnConfigLayer : public MemoryCompressedImage, public ConfigLayerProvider {
 public:
  platform::Result<std::shared_ptr<image::Layer>> ConfigLayer() override { return platform::Unexpected(err); }
  platform::Error err = platform::Error::New("own config layer");
};

TEST(ConfigLayerTest, SourcesOwnConfigLayerWins) {
  auto core = std::make_shared<OwnConfigLayer>();
  auto img = CompressedToImage(core);
  // The source's own ConfigLayer is called and its error returned, with no fallback to building a
  // layer.
  auto cl = ConfigLayer(*img);
  ASSERT_FALSE(cl.has_value());
  EXPECT_TRUE(cl.error().SameAs(core->err));
}

TEST(DescriptorTest, ArtifactTypeFromNonConfigMediaType) {
  struct Case {
    std::string config_media_type, want;
  };
  // Configuration types leave artifact_type unset; any other configuration media type is copied
  // into it.
  const Case cases[] = {
      {image::kOCIConfig, ""},
      {image::kDockerConfig, ""},
      {"application/vnd.example.thing", "application/vnd.example.thing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config_media_type);
    // No layers, so only the configuration media type differs between the cases.
    auto core = CompressedCore({}, c.config_media_type);
    auto img = CompressedToImage(core);
    auto d = partial::Descriptor(*img).value();
    EXPECT_EQ(d.artifact_type, c.want);
    EXPECT_EQ(d.digest, Sha256Of(core->raw_manifest));
    EXPECT_EQ(d.media_type, image::kDockerManifestV2);
  }

  // A manifest that does not parse gives no artifact type, and no error.
  auto broken = std::make_shared<MemoryCompressedImage>();
  broken->raw_manifest = "{not json";
  // Only the artifact-type step parses the manifest, and its failure is dropped; digest and size
  // still come from the raw bytes.
  EXPECT_EQ(partial::Descriptor(*CompressedToImage(broken)).value().artifact_type, "");
}

TEST(UncompressedToImageTest, ImageWithoutLayers) {
  auto core = std::make_shared<MemoryUncompressedImage>();
  image::ConfigFile cfg;
  cfg.root_fs.type = "layers";
  core->raw_config = json::Marshal(cfg).value();
  auto img = UncompressedToImage(core);
  // The expected JSON of the built manifest: fixed schema and Docker types, the size and digest of
  // the raw configuration, and an empty layers array rather than none.
  std::string want = R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json",)"
                     R"("config":{"mediaType":"application/vnd.docker.container.image.v1+json","size":)" +
                     std::to_string(core->raw_config.size()) + R"(,"digest":"sha256:)" +
                     Sha256Of(core->raw_config).hex + R"("},"layers":[]})";
  EXPECT_EQ(img->RawManifest().value(), want);
  // Digest and Size hash and measure exactly those marshalled bytes.
  EXPECT_EQ(img->Digest().value(), Sha256Of(want));
  EXPECT_EQ(img->Size().value(), static_cast<int64_t>(want.size()));
  EXPECT_TRUE(img->Layers().value().empty());
}

TEST(UncompressedToImageTest, RandomImageManifestMatchesItsLayers) {
  auto img = testsupport::images::RandomImage(4096, 3, 42);
  image::Manifest m = img->Manifest().value();
  ASSERT_EQ(m.layers->size(), 3u);
  auto layers = img->Layers().value();
  ASSERT_EQ(layers.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto d = partial::Descriptor(*layers[i]).value();
    // Descriptors from fresh layer wrappers equal the manifest's, so recompressing a layer gives
    // the same size and digest as when the manifest was built.
    EXPECT_EQ(d, m.layers->at(i));
    auto by_digest = img->LayerByDigest(d.digest).value();
    EXPECT_EQ(by_digest->DiffID().value(), layers[i]->DiffID().value());
    // The blob decompresses to the tar whose digest is the DiffID.
    auto blob = ReadAllClose(by_digest->Compressed().value());
    // Wrapping the blob as a compressed layer decompresses it through the detecting reader.
    auto plain = ReadAllClose(CompressedToLayer(std::make_shared<MemoryCompressedLayer>(blob, d.media_type))
                                  ->Uncompressed()
                                  .value());
    EXPECT_EQ(Sha256Of(plain), layers[i]->DiffID().value());
  }
  EXPECT_EQ(img->ConfigName().value(), m.config.digest);
  // ConfigLayer builds its layer from the raw configuration, so its digest matches the manifest's
  // config digest.
  EXPECT_EQ(ConfigLayer(*img).value()->Digest().value(), m.config.digest);
}

class FlakyConfig : public MemoryUncompressedImage {
 public:
  platform::Result<std::string> RawConfigFile() override {
    // exchange lets exactly one call fail, even when threads race for it.
    if (fail_next.exchange(false)) return platform::Unexpected(platform::Error::New("flaky"));
    return MemoryUncompressedImage::RawConfigFile();
  }
  std::atomic<bool> fail_next{true};
};

TEST(UncompressedToImageTest, ManifestBuiltOnceUnderConcurrencyAndNotCachedOnFailure) {
  auto core = std::make_shared<FlakyConfig>();
  image::ConfigFile cfg;
  cfg.root_fs = {"layers", std::vector<image::Hash>{}};
  for (int i = 0; i < 2; ++i) {
    std::string tar = TarWithFile("f" + std::to_string(i), testsupport::images::RandomBytes(1 << 16, i));
    auto l = std::make_shared<MemoryUncompressedLayer>(tar, image::kDockerGzipLayer, core->counts);
    cfg.root_fs.diff_ids->push_back(l->DiffID().value());
    core->layers[l->DiffID().value()] = l;
  }
  core->raw_config = json::Marshal(cfg).value();
  auto img = UncompressedToImage(core);

  // The first build fails at RawConfigFile before any layer is touched, and nothing is cached.
  auto first = img->Manifest();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "flaky");

  constexpr int kThreads = 8;
  std::vector<std::string> raws(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // RawManifest goes through Manifest, so the threads contend on its lock and only the first one
    // builds.
    threads.emplace_back([&, t] { raws[t] = img->RawManifest().value(); });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(raws[t], raws[0]);
  // Each layer was compressed once, for the one manifest that was built.
  EXPECT_EQ(core->counts->uncompressed.load(), 2);
}

TEST(ExistsTest, OpensTheBlobUnlessTheSourceKnows) {
  auto counts = std::make_shared<CallCounts>();
  auto l = CompressedToLayer(std::make_shared<MemoryCompressedLayer>("blob", image::kDockerGzipLayer, counts));
  // A plain in-memory layer has no ExistenceChecker, so Exists opens the blob once and closes it
  // once.
  EXPECT_TRUE(Exists(*l).value());
  EXPECT_EQ(counts->compressed.load(), 1);
  EXPECT_EQ(counts->closes.load(), 1);
}

}  // namespace
}  // namespace quarrystack::partial
