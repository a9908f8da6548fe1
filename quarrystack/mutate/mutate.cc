/*
 * MutatedImage wraps a base image with appended layers and an optional replacement configuration.
 * Every getter except MediaType and LayerByDiffID first runs compute, which builds the
 * configuration, the manifest and two layer lookup maps once and then keeps them. Append and
 * AppendLayers create the image with no configuration, so compute starts from the base's. Config
 * and ConfigFile hand in the new configuration and read the base at once. Layer lookups try the
 * added layers first and then fall back to the base.
 */
#include "quarrystack/mutate/mutate.h"

#include <optional>

#include "platform/json/bind.h"
#include "quarrystack/partial/partial.h"
#include "quarrystack/stream/stream.h"

namespace quarrystack::mutate {

namespace io = platform::io;
using platform::Result;
using platform::Status;
using platform::Unexpected;

namespace {

// The mutated image. Computed on first use (from one task); afterwards its
// state does not change and it is safe for concurrent use.
class MutatedImage final : public image::Image {
 public:
  MutatedImage(std::shared_ptr<image::Image> base, std::vector<Addendum> adds, std::optional<image::ConfigFile> config,
        std::optional<image::Manifest> manifest)
      : base_(std::move(base)), adds_(std::move(adds)), config_file_(std::move(config)), manifest_(std::move(manifest)) {}

  Result<std::vector<std::shared_ptr<image::Layer>>> Layers() override {
    // Any failure other than ErrNotYetComputed is passed on. That one comes from an added layer,
    // such as a streaming one, whose digests are not known until its content has been read.
    if (Status s = compute(); !s) {
      if (!platform::Is(s.error(), stream::ErrNotYetComputed)) return Unexpected(s.error());
      // A streaming layer is not uploaded yet: list what is known without
      // computing.
      auto layers = PW_TRY(base_->Layers());
      for (const Addendum& a : adds_) layers.push_back(a.layer);
      return layers;
    }
    // After computing, the order follows the configuration's diff_ids. Each is resolved through
    // LayerByDiffID, so added layers come from diff_id_map_ and the rest from the base.
    std::vector<std::shared_ptr<image::Layer>> layers;
    image::ConfigFile cf = PW_TRY(ConfigFile());
    for (const image::Hash& h : cf.root_fs.diff_ids.value_or(std::vector<image::Hash>{})) {
      layers.push_back(PW_TRY(LayerByDiffID(h)));
    }
    return layers;
  }

  Result<image::MediaType> MediaType() override { return base_->MediaType(); }

  // Size, ConfigName and Digest are derived by the partial helpers from this image's other
  // methods, which is why compute must run first.
  Result<int64_t> Size() override {
    PW_TRY(compute());
    return partial::Size(*this);
  }

  Result<image::Hash> ConfigName() override {
    PW_TRY(compute());
    return partial::ConfigName(*this);
  }

  Result<image::ConfigFile> ConfigFile() override {
    PW_TRY(compute());
    return *config_file_;
  }

  Result<std::string> RawConfigFile() override {
    PW_TRY(compute());
    return platform::json::Marshal(*config_file_);
  }

  Result<image::Hash> Digest() override {
    PW_TRY(compute());
    return partial::Digest(*this);
  }

  Result<image::Manifest> Manifest() override {
    PW_TRY(compute());
    return *manifest_;
  }

  Result<std::string> RawManifest() override {
    PW_TRY(compute());
    return platform::json::Marshal(*manifest_);
  }

  Result<std::shared_ptr<image::Layer>> LayerByDigest(const image::Hash& h) override {
    image::Hash config_name = PW_TRY(ConfigName());
    // The configuration blob is served as a layer. ConfigName above has already computed the
    // image, so digest_map_ is filled before it is searched.
    if (h == config_name) return partial::ConfigLayer(*this);
    if (auto it = digest_map_.find(h); it != digest_map_.end()) return it->second;
    return base_->LayerByDigest(h);
  }

  // Does not compute: before the first computation only the base's layers
  // are found.
  Result<std::shared_ptr<image::Layer>> LayerByDiffID(const image::Hash& h) override {
    if (auto it = diff_id_map_.find(h); it != diff_id_map_.end()) return it->second;
    return base_->LayerByDiffID(h);
  }

 private:
  // A failure leaves the image uncomputed, so the next use starts afresh.
  Status compute() {
    if (computed_) return platform::Ok();
    // A replacement configuration, when one was given, is the starting point; otherwise the base's
    // is read. After a success, computed_ stops this from running again.
    image::ConfigFile cf = config_file_ ? *config_file_ : PW_TRY(base_->ConfigFile());

    std::optional<std::vector<image::Hash>> diff_ids = cf.root_fs.diff_ids;
    std::vector<image::History> history = cf.history;
    std::map<image::Hash, std::shared_ptr<image::Layer>> diff_id_map, digest_map;
    for (const Addendum& add : adds_) {
      // Every addendum adds a history entry, including those with no layer.
      history.push_back(add.history);
      if (!add.layer) continue;
      image::Hash diff_id = PW_TRY(add.layer->DiffID());
      // diff_ids stays absent when the base had none and only empty-layer entries are added. It is
      // created at the first real layer.
      if (!diff_ids) diff_ids.emplace();
      diff_ids->push_back(diff_id);
      // For a repeated DiffID, the later layer wins the map entry.
      diff_id_map[diff_id] = add.layer;
    }

    image::Manifest m = PW_TRY(base_->Manifest());
    for (const Addendum& add : adds_) {
      if (!add.layer) continue;
      image::Descriptor d = PW_TRY(partial::Descriptor(*add.layer));
      // Addendum fields replace the descriptor's only when they are non-empty; an empty value
      // keeps what the layer reports.
      if (!add.annotations.empty()) d.annotations = add.annotations;
      if (!add.urls.empty()) d.urls = add.urls;
      if (!add.media_type.empty()) d.media_type = add.media_type;
      if (!m.layers) m.layers.emplace();
      digest_map[d.digest] = add.layer;
      m.layers->push_back(std::move(d));
    }

    cf.root_fs.diff_ids = std::move(diff_ids);
    cf.history = std::move(history);

    // The configuration is re-marshalled from the record, so members of the base's document that
    // the record does not hold are dropped. The digest and size are taken from these exact bytes.
    std::string raw = PW_TRY(platform::json::Marshal(cf));
    auto in = io::BytesReader::View(raw);
    auto [digest, size] = PW_TRY(image::SHA256(*in));
    m.config.digest = digest;
    m.config.size = size;
    // Embedded config data is refreshed only when the base manifest carried some.
    if (!m.config.data.empty()) m.config.data.assign(raw.begin(), raw.end());
    m.subject.reset();

    // All work above used local copies and is committed here together, so a failing PW_TRY leaves
    // every member untouched and the next call starts afresh.
    config_file_ = std::move(cf);
    manifest_ = std::move(m);
    diff_id_map_ = std::move(diff_id_map);
    digest_map_ = std::move(digest_map);
    computed_ = true;
    return platform::Ok();
  }

  const std::shared_ptr<image::Image> base_;
  const std::vector<Addendum> adds_;
  bool computed_ = false;
  // Given at creation by a configuration replacement, else set by compute.
  std::optional<image::ConfigFile> config_file_;
  std::optional<image::Manifest> manifest_;
  std::map<image::Hash, std::shared_ptr<image::Layer>> diff_id_map_;
  std::map<image::Hash, std::shared_ptr<image::Layer>> digest_map_;
};

}  // namespace

Result<std::shared_ptr<image::Image>> AppendLayers(std::shared_ptr<image::Image> base,
                                                std::vector<std::shared_ptr<image::Layer>> layers) {
  if (layers.empty()) return base;
  std::vector<Addendum> adds;
  adds.reserve(layers.size());
  for (auto& l : layers) adds.push_back(Addendum{.layer = std::move(l)});
  return Append(std::move(base), std::move(adds));
}

Result<std::shared_ptr<image::Image>> Append(std::shared_ptr<image::Image> base, std::vector<Addendum> adds) {
  if (adds.empty()) return base;
  for (const Addendum& a : adds) {
    // All addenda are checked before anything is built, so one bad entry fails the whole call.
    if (!a.layer && !a.history.empty_layer) {
      return Unexpected(platform::Error::New("unable to add a nil layer to the image"));
    }
  }
  return std::make_shared<MutatedImage>(std::move(base), std::move(adds), std::nullopt, std::nullopt);
}

Result<std::shared_ptr<image::Image>> Config(std::shared_ptr<image::Image> base, const image::Config& cfg) {
  // The base configuration is read now, so its errors come from Config rather than from later
  // getters.
  image::ConfigFile cf = PW_TRY(base->ConfigFile());
  cf.config = cfg;
  return ConfigFile(std::move(base), std::move(cf));
}

Result<std::shared_ptr<image::Image>> ConfigFile(std::shared_ptr<image::Image> base, image::ConfigFile cf) {
  image::Manifest m = PW_TRY(base->Manifest());
  return std::make_shared<MutatedImage>(std::move(base), std::vector<Addendum>{}, std::move(cf), std::move(m));
}

}  // namespace quarrystack::mutate
