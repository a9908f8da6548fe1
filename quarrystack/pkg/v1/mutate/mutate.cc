/*
 * Builds derived images lazily: Append and AppendLayers wrap a base image with addenda, while
 * Config and ConfigFile wrap it with a replacement configuration and no addenda. The wrapper's
 * compute step runs on the first call that needs it. It copies the starting configuration and the
 * base's manifest, then appends each addendum's history, diff ID and descriptor. It rehashes the
 * marshalled configuration into the manifest and fills the maps that later layer lookups use.
 * After that, accessors serve copies of the stored results.
 */
#include "quarrystack/pkg/v1/mutate/mutate.h"

#include <optional>

#include "platform/json/bind.h"
#include "quarrystack/pkg/v1/partial/partial.h"
#include "quarrystack/pkg/v1/stream/stream.h"

namespace quarrystack::v1::mutate {

namespace io = platform::io;
using platform::Result;
using platform::Status;
using platform::Unexpected;

namespace {

// The mutated image. Computed on first use (from one task); afterwards its
// state does not change and it is safe for concurrent use.
class image final : public v1::Image {
 public:
  // Append passes neither config nor manifest; ConfigFile passes both, and compute then starts
  // from the given configuration instead of the base's.
  image(std::shared_ptr<v1::Image> base, std::vector<Addendum> adds, std::optional<v1::ConfigFile> config,
        std::optional<v1::Manifest> manifest)
      : base_(std::move(base)), adds_(std::move(adds)), configFile_(std::move(config)), manifest_(std::move(manifest)) {}

  Result<std::vector<std::shared_ptr<v1::Layer>>> Layers() override {
    if (Status s = compute(); !s) {
      // Any other error is returned as is; only the not-yet-computed streaming case falls back to
      // the base's layers followed by each addendum's layer, in order.
      if (!platform::Is(s.error(), stream::ErrNotYetComputed)) return Unexpected(s.error());
      // A streaming layer is not uploaded yet: list what is known without
      // computing.
      auto layers = PW_TRY(base_->Layers());
      for (const Addendum& a : adds_) layers.push_back(a.Layer);
      return layers;
    }
    std::vector<std::shared_ptr<v1::Layer>> layers;
    // Once computed, layers follow the configuration's diff ID order, base first and then
    // appended, each resolved through LayerByDiffID so appended ones come from diffIDMap_; no diff
    // IDs gives an empty list.
    v1::ConfigFile cf = PW_TRY(ConfigFile());
    for (const Hash& h : cf.RootFS.DiffIDs.value_or(std::vector<Hash>{})) {
      layers.push_back(PW_TRY(LayerByDiffID(h)));
    }
    return layers;
  }

  Result<types::MediaType> MediaType() override { return base_->MediaType(); }

  Result<int64_t> Size() override {
    PW_TRY(compute());
    return partial::Size(*this);
  }

  Result<Hash> ConfigName() override {
    PW_TRY(compute());
    return partial::ConfigName(*this);
  }

  Result<v1::ConfigFile> ConfigFile() override {
    PW_TRY(compute());
    return configFile_->DeepCopy();
  }

  Result<std::string> RawConfigFile() override {
    PW_TRY(compute());
    return platform::json::Marshal(*configFile_);
  }

  Result<Hash> Digest() override {
    PW_TRY(compute());
    return partial::Digest(*this);
  }

  Result<v1::Manifest> Manifest() override {
    PW_TRY(compute());
    return manifest_->DeepCopy();
  }

  Result<std::string> RawManifest() override {
    PW_TRY(compute());
    return platform::json::Marshal(*manifest_);
  }

  Result<std::shared_ptr<v1::Layer>> LayerByDigest(const Hash& h) override {
    // Going through ConfigName runs compute first, so digestMap_ is filled before it is searched;
    // the configuration's own digest yields a config layer, appended layers come from the map, and
    // anything else is asked of the base.
    Hash config_name = PW_TRY(ConfigName());
    if (h == config_name) return partial::ConfigLayer(*this);
    if (auto it = digestMap_.find(h); it != digestMap_.end()) return it->second;
    return base_->LayerByDigest(h);
  }

  // Does not compute: before the first computation only the base's layers
  // are found.
  Result<std::shared_ptr<v1::Layer>> LayerByDiffID(const Hash& h) override {
    if (auto it = diffIDMap_.find(h); it != diffIDMap_.end()) return it->second;
    return base_->LayerByDiffID(h);
  }

 private:
  // A failure leaves the image uncomputed, so the next use starts afresh.
  Status compute() {
    if (computed_) return platform::Ok();
    // Works on a copy, so configFile_ stays as given until every step below has succeeded.
    v1::ConfigFile cf = configFile_ ? configFile_->DeepCopy() : PW_TRY(base_->ConfigFile());

    std::optional<std::vector<Hash>> diff_ids = cf.RootFS.DiffIDs;
    std::vector<v1::History> history = cf.History;
    std::map<Hash, std::shared_ptr<v1::Layer>> diff_id_map, digest_map;
    for (const Addendum& add : adds_) {
      history.push_back(add.History);
      // A history-only addendum adds a history entry but no diff ID, descriptor or map entry; e.g.
      // a base with 2 diff IDs plus one layer and one history-only addendum ends with 3 diff IDs
      // and 2 more history entries.
      if (!add.Layer) continue;
      Hash diff_id = PW_TRY(add.Layer->DiffID());
      // The list is created only when a layer is appended, so a configuration without diff IDs
      // keeps them absent if nothing is added.
      if (!diff_ids) diff_ids.emplace();
      diff_ids->push_back(diff_id);
      diff_id_map[diff_id] = add.Layer;
    }

    // The manifest passed at creation is not read here; the result is rebuilt from the base's
    // manifest.
    v1::Manifest m = PW_TRY(base_->Manifest());
    for (const Addendum& add : adds_) {
      if (!add.Layer) continue;
      v1::Descriptor d = PW_TRY(partial::Descriptor(*add.Layer));
      // Non-empty addendum fields override what partial::Descriptor derived from the layer; empty
      // ones keep the derived values.
      if (!add.Annotations.empty()) d.Annotations = add.Annotations;
      if (!add.URLs.empty()) d.URLs = add.URLs;
      if (!add.MediaType.empty()) d.MediaType = add.MediaType;
      if (!m.Layers) m.Layers.emplace();
      // Keyed by the descriptor digest, the same value a caller later passes to LayerByDigest.
      digest_map[d.Digest] = add.Layer;
      m.Layers->push_back(std::move(d));
    }

    cf.RootFS.DiffIDs = std::move(diff_ids);
    cf.History = std::move(history);

    // The config digest and size must describe exactly these bytes, since RawConfigFile later
    // marshals the same stored configuration.
    std::string raw = PW_TRY(platform::json::Marshal(cf));
    auto in = io::BytesReader::View(raw);
    auto [digest, size] = PW_TRY(v1::SHA256(*in));
    m.Config.Digest = digest;
    m.Config.Size = size;
    // Embedded config data is replaced only when the base manifest already carried some, so it
    // matches the new digest.
    if (!m.Config.Data.empty()) m.Config.Data.assign(raw.begin(), raw.end());
    m.Subject.reset();

    // Every member is written together after the last fallible step, so no partial result is ever
    // visible.
    configFile_ = std::move(cf);
    manifest_ = std::move(m);
    diffIDMap_ = std::move(diff_id_map);
    digestMap_ = std::move(digest_map);
    computed_ = true;
    return platform::Ok();
  }

  const std::shared_ptr<v1::Image> base_;
  const std::vector<Addendum> adds_;
  bool computed_ = false;
  // Given at creation by a configuration replacement, else set by compute.
  std::optional<v1::ConfigFile> configFile_;
  std::optional<v1::Manifest> manifest_;
  std::map<Hash, std::shared_ptr<v1::Layer>> diffIDMap_;
  std::map<Hash, std::shared_ptr<v1::Layer>> digestMap_;
};

}  // namespace

Result<std::shared_ptr<v1::Image>> AppendLayers(std::shared_ptr<v1::Image> base,
                                                std::vector<std::shared_ptr<v1::Layer>> layers) {
  // Each layer becomes an addendum with a default history entry and no overrides, so compute still
  // appends one history entry per layer.
  if (layers.empty()) return base;
  std::vector<Addendum> adds;
  adds.reserve(layers.size());
  for (auto& l : layers) adds.push_back(Addendum{.Layer = std::move(l)});
  return Append(std::move(base), std::move(adds));
}

Result<std::shared_ptr<v1::Image>> Append(std::shared_ptr<v1::Image> base, std::vector<Addendum> adds) {
  // Addenda are checked before anything is built, so compute never meets one that has neither a
  // layer nor an empty-layer history.
  if (adds.empty()) return base;
  for (const Addendum& a : adds) {
    if (!a.Layer && !a.History.EmptyLayer) {
      return Unexpected(platform::Error::New("unable to add a nil layer to the image"));
    }
  }
  return std::make_shared<image>(std::move(base), std::move(adds), std::nullopt, std::nullopt);
}

Result<std::shared_ptr<v1::Image>> Config(std::shared_ptr<v1::Image> base, const v1::Config& cfg) {
  // Reads the base's configuration at once and replaces only its Config member; a failed read is
  // returned before any image is built.
  v1::ConfigFile cf = PW_TRY(base->ConfigFile());
  cf.Config = cfg;
  return ConfigFile(std::move(base), std::move(cf));
}

Result<std::shared_ptr<v1::Image>> ConfigFile(std::shared_ptr<v1::Image> base, v1::ConfigFile cf) {
  // The base's manifest is fetched now; with no addenda, compute only re-marshals cf and sets the
  // config digest and size in a fresh copy of the base's manifest.
  v1::Manifest m = PW_TRY(base->Manifest());
  return std::make_shared<image>(std::move(base), std::vector<Addendum>{}, std::move(cf), std::move(m));
}

}  // namespace quarrystack::v1::mutate
