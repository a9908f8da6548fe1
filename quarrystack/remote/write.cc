#include "quarrystack/remote/write.h"

#include <memory>
#include <optional>
#include <set>

#include "platform/sync.h"
#include "platform/text/text.h"
#include "quarrystack/image/media_type.h"
#include "quarrystack/partial/partial.h"
#include "quarrystack/remote/internal/writer.h"
#include "quarrystack/remote/transport/auth.h"

namespace quarrystack::remote {

namespace http = platform::http;
using internal::Progress;
using internal::Writer;
using platform::Result;
using platform::Status;

namespace {

using LayerPtr = std::shared_ptr<image::Layer>;

// Closes a queue on every way out of a scope.
class QueueCloser {
 public:
  explicit QueueCloser(platform::BoundedQueue<LayerPtr>& queue) : queue_(queue) {}
  ~QueueCloser() { queue_.Close(); }
  QueueCloser(const QueueCloser&) = delete;
  QueueCloser& operator=(const QueueCloser&) = delete;

 private:
  platform::BoundedQueue<LayerPtr>& queue_;
};

// The chunk size of the options, else of kChunkSizeVariable; 0 for none.
Result<int64_t> ChunkSize(const Options& o) {
  if (o.chunk_size > 0) return o.chunk_size;
  const std::optional<std::string> value = o.getenv ? o.getenv(kChunkSizeVariable) : std::nullopt;
  if (!value || value->empty()) return int64_t{0};
  const std::optional<int64_t> size = ParseByteSize(*value);
  if (!size) {
    return platform::Unexpected(platform::Errorf("{}: {} is not a size such as \"8MiB\" or \"1048576\"",
                                                 kChunkSizeVariable, platform::text::Quote(*value)));
  }
  return *size;
}

// The layers still being written (image::PendingLayer) whose size is not
// known yet: the push's total waits for them.
std::vector<LayerPtr> UnsizedLayers(const std::vector<LayerPtr>& layers) {
  std::vector<LayerPtr> unsized;
  for (const LayerPtr& layer : layers) {
    if (dynamic_cast<image::PendingLayer*>(layer.get()) != nullptr && !layer->Size()) unsized.push_back(layer);
  }
  return unsized;
}

// Sets the push's total once the layers still being written are complete
// (the bytes uploaded meanwhile are counted, and sent with it). Fails with
// `group`'s first failure when the wait is cancelled by it.
Status CountWhenComplete(platform::TaskGroup& group, image::Image& img, const std::vector<LayerPtr>& unsized,
                         bool allow_nondistributable, Progress& progress) {
  for (const LayerPtr& layer : unsized) {
    const Result<int64_t> size = dynamic_cast<image::PendingLayer&>(*layer).AwaitSize(group.context());
    if (!size) {
      PW_TRY(group.Wait());
      return platform::Unexpected(size.error());
    }
  }
  progress.SetTotal(PW_TRY(internal::CountImage(img, allow_nondistributable)));
  return platform::Ok();
}

// `unsized`: the layers whose sizes the progress's total waits for (empty
// when it is set already, or there is no progress).
Status WriteImage(const platform::ContextPtr& ctx, const name::Reference& ref, image::Image& img, const Options& o,
                  const std::shared_ptr<Progress>& progress, const std::vector<LayerPtr>& unsized) {
  const std::vector<LayerPtr> layers = PW_TRY(img.Layers());
  http::TransportPtr t =
      PW_TRY(transport::NewWithContext(o.context, ref.Context().registry(), o.auth, o.transport,
                                       internal::ScopesForUploadingImage(ref.Context(), layers)));
  const Writer w(ref.Context(), http::Client(std::move(t)), progress, o.retry_backoff, DefaultRetryPredicate,
                 PW_TRY(ChunkSize(o)), o.blob_report);

  // Declared after what its tasks use, so that they are joined first.
  platform::BoundedQueue<LayerPtr> uploads(static_cast<size_t>(2 * o.jobs));
  platform::TaskGroup group(ctx);
  const platform::ContextPtr& group_ctx = group.context();

  for (int64_t i = 0; i < o.jobs; ++i) {
    group.Go([&]() -> Status {
      for (;;) {
        std::optional<LayerPtr> layer = PW_TRY(uploads.Pop(group_ctx));
        if (!layer) return platform::Ok();
        PW_TRY(w.UploadOne(group_ctx, *layer));
      }
    });
  }
  group.Go([&]() -> Status {
    QueueCloser closer(uploads);
    std::set<image::Hash> queued;
    for (const LayerPtr& layer : layers) {
      const image::MediaType media_type = PW_TRY(layer->MediaType());
      if (!image::IsDistributable(media_type) && !o.allow_nondistributable_artifacts) continue;
      // A layer whose digest is not known yet is never a duplicate.
      if (auto digest = layer->Digest(); digest && !queued.insert(*digest).second) continue;
      PW_TRY(uploads.Push(layer, group_ctx));
    }
    return platform::Ok();
  });
  // Counted here, on this thread, before the configuration is looked up:
  // an image computes itself on first use from one thread only.
  if (!unsized.empty()) {
    PW_TRY(CountWhenComplete(group, img, unsized, o.allow_nondistributable_artifacts, *progress));
  }

  LayerPtr config_blob;
  if (auto config = partial::ConfigLayer(img)) {
    config_blob = std::move(*config);
    group.Go([&, config = config_blob] { return w.UploadOne(group_ctx, config); });
    PW_TRY(group.Wait());
  } else {
    // The configuration is not known until a streaming layer has been
    // uploaded: wait for the layers, then upload it under the caller's
    // context (the group's is cancelled once waited for).
    PW_TRY(group.Wait());
    config_blob = PW_TRY(partial::ConfigLayer(img));
    PW_TRY(w.UploadOne(ctx, config_blob));
  }

  // Every blob now in place (each digest once), for a manifest refused over
  // one of them.
  std::vector<LayerPtr> blobs;
  std::set<image::Hash> listed;
  for (const LayerPtr& layer : layers) {
    if (!image::IsDistributable(PW_TRY(layer->MediaType())) && !o.allow_nondistributable_artifacts) continue;
    if (!listed.insert(PW_TRY(layer->Digest())).second) continue;
    blobs.push_back(layer);
  }
  blobs.push_back(config_blob);

  internal::ImageTaggable taggable(img);
  return w.CommitImageManifest(ctx, taggable, ref, blobs);
}

}  // namespace

Status Write(const name::Reference& ref, image::Image& img, const std::vector<Option>& options) {
  Options o = PW_TRY(ApplyOptions(options));
  std::shared_ptr<Progress> progress;
  if (o.updates != nullptr) progress = std::make_shared<Progress>(o.updates);

  const Status written = [&]() -> Status {
    PW_TRY(FinishOptions(o, ref.Context()));
    // The total of an image with a layer still being written is set once
    // that layer is complete (WriteImage).
    std::vector<LayerPtr> unsized;
    if (progress != nullptr) {
      unsized = UnsizedLayers(PW_TRY(img.Layers()));
      if (unsized.empty()) progress->SetTotal(PW_TRY(internal::CountImage(img, o.allow_nondistributable_artifacts)));
    }
    return WriteImage(o.context, ref, img, o, progress, unsized);
  }();

  if (progress != nullptr) {
    if (!written) progress->Err(written.error());
    progress->Close();
  }
  return written;
}

}  // namespace quarrystack::remote
