/*
 * Overlaps the registry work of `create` with writing the archive. GrowingLayer presents the
 * archive file as it grows as an image layer, whose digests and size arrive only at Finish.
 * PushWhileBuilding runs pull, configure, append and push on its own thread, while Tap counts the
 * compressor's bytes into the GrowingFile. The thread only records steps with Reach under mu_;
 * LogSteps prints them later on the caller's thread, so its lines follow the archive's. Calls go:
 * construct, Start, writes through tap(), then exactly one of Finish or Abandon; the destructor
 * stops whatever is still running.
 */
#include "container/overlap.h"

#include <chrono>

#include "platform/log/log.h"
#include "platform/text/text.h"
#include "quarrystack/image/media_type.h"
#include "quarrystack/mutate/mutate.h"
#include "quarrystack/stream/stream.h"

namespace container {

namespace facade = quarrystack::facade;
namespace image = quarrystack::image;
namespace log = platform::log;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::Unexpected;

namespace {

// How often a wait that cannot be woken by a context looks at it.
constexpr auto kContextPoll = std::chrono::milliseconds(50);

// The end of a registry side cancelled because the archive failed.
constexpr platform::SentinelError ErrArchiveFailed{"the archive was not completed"};

}  // namespace

// The digests are stored under the lock before the notify, so a waiter woken in AwaitBytes finds
// them. The file is closed outside the lock.
void GrowingLayer::Finish(const quarrystack::tarball::KnownDigests& digests) {
  {
    std::lock_guard lock(mu_);
    digests_ = digests;
  }
  finished_.notify_all();
  file_->Close();
}

Result<image::Hash> GrowingLayer::Digest() {
  std::lock_guard lock(mu_);
  // Until Finish, ErrNotYetComputed tells the push that the value comes later, not that it failed.
  if (!digests_) return Unexpected(quarrystack::stream::ErrNotYetComputed);
  return digests_->digest;
}

Result<image::Hash> GrowingLayer::DiffID() {
  std::lock_guard lock(mu_);
  if (!digests_) return Unexpected(quarrystack::stream::ErrNotYetComputed);
  return digests_->diff_id;
}

Result<int64_t> GrowingLayer::Size() {
  std::lock_guard lock(mu_);
  if (!digests_) return Unexpected(quarrystack::stream::ErrNotYetComputed);
  return digests_->size;
}

Result<std::unique_ptr<platform::io::ReadCloser>> GrowingLayer::Uncompressed() {
  return Unexpected(Error::New("the archive being written cannot be read uncompressed"));
}

// Returns nullopt once at least n bytes are written, or the final size once Finish has run, which
// may be less than n. Example: n=1000 and the file closes at 600 bytes. WaitFor answers 600, the
// file is closed, so the loop waits on finished_; the next pass returns 600.
Result<std::optional<int64_t>> GrowingLayer::AwaitBytes(const platform::ContextPtr& ctx, int64_t n) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (digests_) return std::optional<int64_t>(digests_->size);
    }
    // The 50 ms bound on the file wait lets each pass look at ctx, which cannot wake that wait.
    if (PW_TRY(file_->WaitFor(n, kContextPoll)) >= n) return std::optional<int64_t>();
    // The cancel cause is preferred, so the push ends with the reason, such as ErrArchiveFailed
    // from Stop, rather than plain cancellation.
    if (Error err = ctx->Err()) return Unexpected(ctx->Cause() ? ctx->Cause() : err);
    if (file_->Closed()) {  // shorter than n: the size comes with Finish
      std::unique_lock lock(mu_);
      finished_.wait_for(lock, kContextPoll, [&] { return digests_.has_value(); });
    }
  }
}

// Split mode writes several archives, and only one growing file is followed.
bool CanPushWhileBuilding(bool split_layers) { return !split_layers; }

Status PushWhileBuilding::Tap::Write(std::string_view data) {
  // Failing the write ends the archive, so the compressor stops once the push can no longer
  // succeed.
  if (owner_.registry_failed_.load()) return Unexpected(platform::ErrCanceled);
  // Before Start, file_ is null and writes are accepted without being counted.
  if (owner_.file_ != nullptr) owner_.file_->Grew(static_cast<int64_t>(data.size()));
  return platform::Ok();
}

PushWhileBuilding::PushWhileBuilding(Container assembly, std::string base_override, ContainerEnv env,
                                     std::shared_ptr<PushProgressLine> progress_line)
    : assembly_(std::move(assembly)),
      base_override_(std::move(base_override)),
      env_(std::move(env)),
      progress_line_(std::move(progress_line)) {
  // ctx_ belongs to the registry side alone: Stop and an interrupt in Finish end it through
  // cancel_.
  std::tie(ctx_, cancel_) = platform::WithCancel(platform::Context::Background());
  // The line stays held until ReleaseProgress, so it is drawn after the registry steps' log lines.
  if (progress_line_ != nullptr) progress_line_->Hold();
}

PushWhileBuilding::~PushWhileBuilding() { Stop(platform::ErrCanceled); }

void PushWhileBuilding::Stop(Error cause) {
  // The file is failed before the cancel, so a read blocked on the growing file ends as well as
  // the context's waits.
  if (file_ != nullptr) file_->Fail(cause);
  cancel_(cause);
  if (thread_.joinable()) thread_.join();
}

void PushWhileBuilding::ReleaseProgress() {
  if (progress_line_ != nullptr) progress_line_->Release();
}

Status PushWhileBuilding::Start(const BuildRecord& record) {
  const std::string archive = ArchivePath(record, env_.rules);
  // file_, destination_file_ and base_reference_ are set before the thread exists, so the thread
  // and LogSteps read them without the lock.
  file_ = std::make_shared<platform::fs::GrowingFile>(archive);
  destination_file_ = record.destination_file;
  base_reference_ = BaseImageFor(record.ue_scanner.os_type, base_override_).reference;
  // A copy: the record goes on changing on the archive's side.
  thread_ = std::thread([this, copy = record] {
    Status done = Run(copy);
    std::lock_guard lock(mu_);
    // The failure flag is set with the result and ended_, under mu_, and one notify wakes both
    // Finish and LogSteps.
    if (!done) registry_failed_.store(true);
    result_ = std::move(done);
    ended_ = true;
    changed_.notify_all();
  });
  return platform::Ok();
}

void PushWhileBuilding::Reach(Step step, std::string entry_point_text) {
  std::lock_guard lock(mu_);
  reached_ = step;
  // An empty text keeps the earlier one; only the kEntryPoint step passes a text.
  if (!entry_point_text.empty()) entry_point_text_ = std::move(entry_point_text);
  changed_.notify_all();
}

Status PushWhileBuilding::Run(const BuildRecord& record) {
  const BaseImage base = BaseImageFor(record.ue_scanner.os_type, base_override_);
  facade::Settings pull = env_.registry;
  pull.platform = base.platform;
  // The pull draws no progress, so the line shows only the push, as in the sequential run.
  pull.progress = nullptr;
  pull.context = ctx_;

  Reach(kPulling);
  auto base_image = PW_TRY(facade::Pull(base.reference, pull));
  const image::ConfigFile base_config = PW_TRY(base_image->ConfigFile());
  // The thread returns Ok without pushing; Finish sees sequential_ and runs CreateContainer once
  // the archive is complete.
  if (base_config.os == "windows") {
    // Windows layers are rewritten into the Windows layer layout, which
    // needs the whole archive: the sequential path after the archive.
    std::lock_guard lock(mu_);
    sequential_ = true;
    changed_.notify_all();
    return platform::Ok();
  }
  const image::MediaType base_type = PW_TRY(base_image->MediaType());
  // The layer's media type follows the base image: an OCI manifest gives the OCI gzip layer, any
  // other type the Docker one.
  auto layer = std::make_shared<GrowingLayer>(
      file_, base_type == image::kOCIManifest ? image::kOCIGzipLayer : image::kDockerGzipLayer);
  {
    std::lock_guard lock(mu_);
    // Publishing layer_ ends Finish's wait for the layer.
    layer_ = layer;
  }
  Reach(kAppending);

  // The configuration as CreateContainer makes it: the base's with the
  // project layer appended (mutate adds its diff ID and history entry once
  // the layer is complete), the entry point replaced, times clamped.
  image::ConfigFile config = base_config;
  std::vector<std::string> entry_point = PW_TRY(EntryPointFor(config.os, record, env_.rules));
  config.config.entrypoint = entry_point;
  if (env_.source_date_epoch) config = ClampTimes(std::move(config), *env_.source_date_epoch);
  auto configured = PW_TRY(quarrystack::mutate::ConfigFile(base_image, std::move(config)));
  PW_TRY(configured->Manifest());  // computed here, before the push's tasks share it
  auto final_image = PW_TRY(quarrystack::mutate::AppendLayers(configured, {layer}));
  Reach(kEntryPoint, platform::text::FormatList(entry_point));

  facade::Settings push = env_.registry;
  push.platform = base.platform;
  push.insecure = assembly_.insecure_registry;
  push.context = ctx_;
  if (progress_line_ != nullptr) push.progress = progress_line_;
  Reach(kPushing);
  // The push reads the layer through AwaitBytes and CompressedFrom, so it keeps up with the
  // archive until Finish supplies the digests.
  return facade::Push(final_image, assembly_.image_tag, push);
}

void PushWhileBuilding::LogSteps(bool wait, const platform::ContextPtr& interrupts) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Steps are printed one at a time in enum order, even when reached_ jumped ahead. Example:
    // reached_ is kEntryPoint and logged_ is kNone, so the pulling, appending and entry point
    // lines are printed in that order.
    while (logged_ < reached_) {
      logged_ = static_cast<Step>(logged_ + 1);
      switch (logged_) {
        case kPulling:
          log::Printf("Pulling base container: {}\n", base_reference_);
          break;
        case kAppending:
          log::Printf("Appending Project tar to container: {}\n", destination_file_);
          break;
        case kEntryPoint:
          log::Printf("Setting the entry point to in the container to {}\n", entry_point_text_);
          break;
        case kPushing:
          log::Printf("Pushing Container to registry {}\n", assembly_.image_tag);
          ReleaseProgress();  // its place is after this line
          break;
        case kNone:
          break;
      }
    }
    // Waiting stops once the push line is out, the thread has ended, or the sequential path was
    // chosen.
    if (!wait || logged_ == kPushing || ended_ || sequential_) return;
    if (interrupts != nullptr && interrupts->Done()) return;
    // The wait is timed so that interrupts, which cannot signal changed_, is checked every 50 ms.
    changed_.wait_for(lock, kContextPoll);
  }
}

Status PushWhileBuilding::Finish(const BuildRecord& record, const platform::ContextPtr& interrupts) {
  // The completed record replaces the one Start copied, so the sequential path sees the archive's
  // final state.
  Container assembly = assembly_;
  assembly.tarball = record;
  // The sequential path, where it is taken, is cancelled by Ctrl-C as well.
  ContainerEnv sequential_env = env_;
  if (interrupts != nullptr) sequential_env.registry.context = interrupts;
  if (progress_line_ != nullptr) sequential_env.registry.progress = progress_line_;
  // Without a running thread there is nothing to overlap, and the whole sequential run happens
  // here.
  if (!thread_.joinable()) {
    ReleaseProgress();
    return CreateContainer(assembly, base_override_, sequential_env);
  }
  const auto interrupted = [&] { return interrupts != nullptr && interrupts->Done(); };
  // The layer exists once the base image is read.
  std::shared_ptr<GrowingLayer> layer;
  bool sequential = false;
  {
    std::unique_lock lock(mu_);
    while (layer_ == nullptr && !ended_ && !interrupted()) changed_.wait_for(lock, kContextPoll);
    layer = layer_;
    sequential = sequential_;
  }
  // Finish gives the layer its digests, and the close marks the end of the file for readers, so
  // the push can commit the layer.
  if (layer != nullptr && record.archive_digests) layer->Finish(*record.archive_digests);
  file_->Close();
  // The thread is joined before the sequential run, so the two never talk to the registry at the
  // same time.
  if (sequential) {
    thread_.join();
    ReleaseProgress();
    return CreateContainer(assembly, base_override_, sequential_env);
  }
  LogSteps(/*wait=*/true, interrupts);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (ended_) break;
    }
    if (interrupts == nullptr) {
      std::unique_lock lock(mu_);
      // With no interrupts to watch, the wait needs no timeout.
      changed_.wait(lock, [&] { return ended_; });
      break;
    }
    if (interrupts->WaitFor(kContextPoll)) {
      // An interrupt cancels the push with its cause; the join below then waits for Push to return
      // with that error.
      cancel_(interrupts->Cause() ? interrupts->Cause() : Error(platform::ErrCanceled));
      break;
    }
  }
  thread_.join();
  // Prints any lines reached after LogSteps stopped waiting.
  LogSteps(/*wait=*/false, nullptr);
  ReleaseProgress();
  std::lock_guard lock(mu_);
  return std::move(result_);
}

// Without a thread, the archive's error is the only one to report.
Error PushWhileBuilding::Abandon(Error archive_error) {
  if (!thread_.joinable()) return archive_error;
  const bool registry_first = registry_failed_.load();
  // When the registry failed first, the archive stopped because of it. Stop then only cancels, and
  // the registry's lines are printed as far as it got.
  Stop(registry_first ? Error(platform::ErrCanceled) : Error(ErrArchiveFailed));
  if (registry_first) LogSteps(/*wait=*/false, nullptr);
  ReleaseProgress();
  if (!registry_first) return archive_error;
  std::lock_guard lock(mu_);
  // The registry's own error is reported when it holds one; otherwise archive_error is returned.
  return result_ ? archive_error : result_.error();
}

}  // namespace container
