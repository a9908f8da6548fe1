/*
 * Tests build a base image in memory with two gzip layers, a history entry for an empty layer, and
 * documents carrying members the records do not know. They then check what appending layers,
 * replacing the configuration and appending a streaming layer produce. Expected digests and sizes
 * are recomputed from the raw documents the image returns, so the tests pin relationships rather
 * than fixed hashes.
 */
#include "quarrystack/mutate/mutate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quarrystack/compression/gzip.h"
#include "quarrystack/partial/partial.h"
#include "quarrystack/stream/stream.h"
#include "quarrystack/tarball/tarball.h"
#include "testsupport/images/images.h"

namespace quarrystack::mutate {
namespace {

namespace io = platform::io;
namespace images = testsupport::images;
using nlohmann::json;

std::string Gzip(std::string_view data) {
  io::StringWriter out;
  // Level 1 compression; any gzip output works, since digests are taken from whatever bytes come
  // out.
  auto w = compression::gzip::NewWriter(out, 1);
  EXPECT_TRUE((*w)->Write(data));
  EXPECT_TRUE((*w)->Close());
  return out.Take();
}

// A base image of two gzip layers and three history entries (one of them
// for an empty layer), whose documents carry members the records do not
// know, a subject and annotations.
struct Base {
  std::shared_ptr<image::Image> image;
  std::vector<image::Hash> diff_ids;
  std::vector<image::Hash> digests;
};

Base MakeBase() {
  auto core = std::make_shared<images::MemoryCompressedImage>();
  Base b;
  json layers = json::array();
  for (int i = 0; i < 2; ++i) {
    std::string tar = images::TarWithFile(fmt::format("base{}", i), fmt::format("content {}", i));
    std::string blob = Gzip(tar);
    auto l = std::make_shared<images::MemoryCompressedLayer>(blob, image::kDockerGzipLayer);
    // DiffIDs hash the uncompressed tar and digests hash the gzip blob, matching how rootfs and
    // the manifest each refer to a layer.
    b.diff_ids.push_back(images::Sha256Of(tar));
    b.digests.push_back(images::Sha256Of(blob));
    core->layers[b.digests.back()] = l;
    layers.push_back({{"mediaType", image::kDockerGzipLayer},
                      {"size", blob.size()},
                      {"digest", b.digests.back().String()}});
  }
  json cfg = {{"architecture", "amd64"},
              {"created", "2020-01-02T03:04:05Z"},
              {"os", "linux"},
              {"rootfs", {{"type", "layers"}, {"diff_ids", {b.diff_ids[0].String(), b.diff_ids[1].String()}}}},
              {"history", {{{"created_by", "a"}}, {{"created_by", "b"}, {"empty_layer", true}}, {{"created_by", "c"}}}},
              {"config", {{"Cmd", {"/bin/sh"}}}},
              {"unknownMember", 1}};
  // The manifest's config descriptor is computed from these exact bytes, so the base is
  // self-consistent before any mutation.
  core->raw_config = cfg.dump();
  // The subject, the annotations and the unknown extra member let the tests see which manifest
  // parts a mutation keeps and which it drops.
  json m = {{"schemaVersion", 2},
            {"mediaType", image::kDockerManifestV2},
            {"config",
             {{"mediaType", image::kDockerConfig},
              {"size", core->raw_config.size()},
              {"digest", images::Sha256Of(core->raw_config).String()}}},
            {"layers", layers},
            {"annotations", {{"org.example", "kept"}}},
            {"subject", {{"mediaType", image::kDockerManifestV2}, {"size", 1}, {"digest", b.digests[0].String()}}},
            {"extra", "dropped"}};
  core->raw_manifest = m.dump();
  b.image = partial::CompressedToImage(core);
  return b;
}

std::shared_ptr<image::Layer> ArchiveLayer(const std::string& content) {
  std::string tar = images::TarWithFile("added", content);
  // The opener returns the uncompressed tar; AppendOneLayer expects the layer to be presented as a
  // gzip layer.
  auto l = tarball::LayerFromOpener([tar]() -> platform::Result<std::unique_ptr<io::ReadCloser>> {
    return std::unique_ptr<io::ReadCloser>(std::make_unique<io::BytesReader>(tar));
  });
  EXPECT_TRUE(l) << l.error().Message();
  return *l;
}

TEST(Mutate, AppendOneLayer) {
  Base base = MakeBase();
  auto layer = ArchiveLayer("new layer");
  auto img = AppendLayers(base.image, {layer});
  ASSERT_TRUE(img) << img.error().Message();

  auto cf = (*img)->ConfigFile();
  ASSERT_TRUE(cf) << cf.error().Message();
  ASSERT_EQ(cf->root_fs.diff_ids->size(), 3u);
  EXPECT_EQ(cf->root_fs.diff_ids->back(), *layer->DiffID());
  ASSERT_EQ(cf->history.size(), 4u);
  // The appended layer's Addendum set no history, so a default entry is recorded.
  EXPECT_EQ(cf->history.back(), image::History{});
  EXPECT_EQ(cf->architecture, "amd64");
  EXPECT_EQ(cf->config.cmd, std::vector<std::string>{"/bin/sh"});

  std::string raw_config = *(*img)->RawConfigFile();
  EXPECT_EQ(raw_config.find("unknownMember"), std::string::npos);
  // The default history entry serialises to only a zero created time and closes the history array.
  EXPECT_NE(raw_config.find(R"({"created":"0001-01-01T00:00:00Z"}])"), std::string::npos) << raw_config;
  // Repeated calls give identical bytes, because the configuration is computed once.
  EXPECT_EQ(raw_config, *(*img)->RawConfigFile());

  auto m = (*img)->Manifest();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->media_type, image::kDockerManifestV2);
  EXPECT_EQ(m->config.media_type, image::kDockerConfig);
  EXPECT_EQ(m->config.digest, images::Sha256Of(raw_config));
  EXPECT_EQ(m->config.size, static_cast<int64_t>(raw_config.size()));
  EXPECT_EQ(*(*img)->ConfigName(), m->config.digest);
  // The subject is dropped but the manifest annotations carry over, while the unknown extra member
  // disappears.
  EXPECT_FALSE(m->subject);
  EXPECT_EQ(m->annotations.at("org.example"), "kept");
  ASSERT_EQ(m->layers->size(), 3u);
  EXPECT_EQ((*m->layers)[0].digest, base.digests[0]);
  const image::Descriptor& last = m->layers->back();
  EXPECT_EQ(last.media_type, image::kDockerGzipLayer);
  EXPECT_EQ(last.digest, *layer->Digest());
  EXPECT_EQ(last.size, *layer->Size());
  EXPECT_TRUE(last.annotations.empty());
  std::string raw_manifest = *(*img)->RawManifest();
  EXPECT_EQ(raw_manifest.find("extra"), std::string::npos);
  EXPECT_EQ(*(*img)->Digest(), images::Sha256Of(raw_manifest));
  EXPECT_EQ(*(*img)->Size(), static_cast<int64_t>(raw_manifest.size()));
  EXPECT_EQ(*(*img)->MediaType(), image::kDockerManifestV2);

  // Layers: the base's by DiffID, then the appended one itself.
  auto layers = (*img)->Layers();
  ASSERT_TRUE(layers) << layers.error().Message();
  ASSERT_EQ(layers->size(), 3u);
  // Base layers come back through their DiffIDs yet still report the base blob digests.
  EXPECT_EQ(*(*layers)[1]->Digest(), base.digests[1]);
  EXPECT_EQ((*layers)[2], layer);
  EXPECT_EQ(*(*img)->LayerByDigest(*layer->Digest()), layer);
  EXPECT_EQ(*(*(*img)->LayerByDigest(base.digests[0]))->Digest(), base.digests[0]);
}

TEST(Mutate, ConfigLayerAndLazyLayerByDiffID) {
  Base base = MakeBase();
  auto layer = ArchiveLayer("lazy");
  auto img = *AppendLayers(base.image, {layer});
  // Not computed yet: only the base answers, with its own error.
  auto before = img->LayerByDiffID(*layer->DiffID());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Message(), "unknown diffID " + layer->DiffID()->String());

  // ConfigName computes the image. The config layer then reports the OCI config media type, and
  // its bytes match the raw configuration.
  auto cfg_layer = img->LayerByDigest(*img->ConfigName());
  ASSERT_TRUE(cfg_layer);
  EXPECT_EQ(*(*cfg_layer)->MediaType(), image::kOCIConfig);
  auto rc = (*cfg_layer)->Compressed();
  EXPECT_EQ(*io::ReadAll(**rc), *img->RawConfigFile());

  // Computation filled diff_id_map_, so the same lookup now returns the appended layer.
  EXPECT_EQ(*img->LayerByDiffID(*layer->DiffID()), layer);
}

TEST(Mutate, AppendEdgeCases) {
  Base base = MakeBase();
  auto same = AppendLayers(base.image, {});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, base.image);
  EXPECT_EQ(*Append(base.image, {}), base.image);

  auto nil = AppendLayers(base.image, {nullptr});
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Message(), "unable to add a nil layer to the image");

  // An empty-layer entry adds history only; addendum fields override the
  // layer's descriptor.
  auto layer = ArchiveLayer("x");
  // Two history entries are added, 3 + 2 = 5, but only one DiffID, 2 + 1 = 3; history[3] is the
  // empty-layer entry.
  auto img = Append(base.image, {Addendum{.history = {.created_by = "ENV x", .empty_layer = true}},
                                 Addendum{.layer = layer,
                                          .urls = {"https://example.invalid/blob"},
                                          .annotations = {{"k", "v"}},
                                          .media_type = image::kOCIGzipLayer}});
  ASSERT_TRUE(img) << img.error().Message();
  auto cf = (*img)->ConfigFile();
  ASSERT_TRUE(cf) << cf.error().Message();
  EXPECT_EQ(cf->history.size(), 5u);
  EXPECT_EQ(cf->history[3].created_by, "ENV x");
  EXPECT_EQ(cf->root_fs.diff_ids->size(), 3u);
  auto m = (*img)->Manifest();
  const auto& d = m->layers->back();
  // The addendum's media type, URLs and annotations replace those of the layer's own descriptor.
  EXPECT_EQ(d.media_type, image::kOCIGzipLayer);
  EXPECT_EQ(d.urls, std::vector<std::string>{"https://example.invalid/blob"});
  EXPECT_EQ(d.annotations.at("k"), "v");
}

TEST(Mutate, ConfigReplacesOnlyTheRunTimeConfig) {
  Base base = MakeBase();
  image::Config cfg;
  cfg.entrypoint = {"/opt/project/Game.sh"};
  auto img = Config(base.image, cfg);
  ASSERT_TRUE(img) << img.error().Message();
  auto before = *base.image->ConfigFile();
  auto after = *(*img)->ConfigFile();
  // Only config changes: rootfs, history and creation time stay the base's. The manifest keeps its
  // layers, while the config digest follows the new bytes.
  EXPECT_EQ(after.config, cfg);
  EXPECT_EQ(after.root_fs, before.root_fs);
  EXPECT_EQ(after.history, before.history);
  EXPECT_TRUE(after.created.Equal(before.created));
  auto mb = *base.image->Manifest();
  auto ma = *(*img)->Manifest();
  EXPECT_EQ(ma.layers, mb.layers);
  EXPECT_NE(ma.config.digest, mb.config.digest);
  EXPECT_EQ(ma.config.digest, images::Sha256Of(*(*img)->RawConfigFile()));
  EXPECT_EQ(ma.config.size, static_cast<int64_t>((*img)->RawConfigFile()->size()));

  // The program's chain: append, then replace the configuration.
  auto layer = ArchiveLayer("chain");
  auto appended = *AppendLayers(base.image, {layer});
  // Config reads the appended image's configuration, which computes it. The chained image then
  // resolves the last DiffID through its base, the appended image, and gets the same layer object
  // back.
  auto chained = Config(appended, cfg);
  ASSERT_TRUE(chained);
  auto layers = (*chained)->Layers();
  ASSERT_TRUE(layers);
  ASSERT_EQ(layers->size(), 3u);
  EXPECT_EQ(layers->back(), layer);
  EXPECT_EQ((*(*chained)->ConfigFile()).config.entrypoint, cfg.entrypoint);
}

TEST(Mutate, StreamingLayerComputesAfterUpload) {
  Base base = MakeBase();
  auto sl = stream::NewLayer(std::make_unique<io::BytesReader>(images::TarWithFile("s", "streamed")));
  auto img = *AppendLayers(base.image, {sl});
  // Before the stream is read the layer cannot report its DiffID, so every computing getter fails
  // with ErrNotYetComputed.
  for (auto err : {img->Manifest().error(), img->Digest().error(), img->ConfigFile().error()}) {
    EXPECT_TRUE(platform::Is(err, stream::ErrNotYetComputed)) << err.Message();
  }
  // Layers falls back to the base's layers plus the added one, without computing.
  auto layers = img->Layers();
  ASSERT_TRUE(layers) << layers.error().Message();
  ASSERT_EQ(layers->size(), 3u);
  EXPECT_EQ(layers->back(), sl);

  // Reading the compressed stream to the end and closing it makes the digests known. The earlier
  // failure left the image uncomputed, so Manifest now succeeds.
  auto rc = sl->Compressed();
  ASSERT_TRUE(io::ReadAll(**rc));
  ASSERT_TRUE((*rc)->Close());
  auto m = img->Manifest();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->layers->back().digest, *sl->Digest());
  EXPECT_EQ(img->ConfigFile()->root_fs.diff_ids->back(), *sl->DiffID());
}

}  // namespace
}  // namespace quarrystack::mutate
