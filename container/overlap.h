// The registry side of `create` run while the archive is written: the base
// image is pulled and its layers checked or mounted at the destination, and
// the project layer's upload follows the archive file as the compressor
// writes it, so that a run costs about the slower of compressing and
// sending instead of their sum.
//
// What users see stays that of the run that does one step after the other
// (CreateContainer after BuildRecord::Create): the registry side logs
// nothing while the archive is written; its log lines come after the
// archive's, in the same order and with the same texts, as far as its work
// got, and a terminal's push progress line after them, counting the bytes
// sent while the archive was written as done; result.json is written once the archive is complete and before the
// layer is committed (its digest is known only then); the image has the
// same bytes and digests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "container/build_record.h"
#include "container/container.h"
#include "container/push_progress.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/fs/growing.h"
#include "platform/io.h"
#include "quarrystack/image/layer.h"
#include "quarrystack/tarball/tarball.h"

namespace container {

// The project layer while its archive is written: its blob is the growing
// archive file (read only as far as it is written, from any offset, so a
// broken upload goes on from the registry's offset), its digests and size
// are unknown (quarrystack::stream::ErrNotYetComputed) until Finish.
//
// Safe for concurrent use.
class GrowingLayer final : public quarrystack::image::Layer,
                           public quarrystack::image::SeekableLayer,
                           public quarrystack::image::PendingLayer {
 public:
  GrowingLayer(std::shared_ptr<platform::fs::GrowingFile> file, quarrystack::image::MediaType media_type)
      : file_(std::move(file)), media_type_(std::move(media_type)) {}

  // Sets the digests and size of the complete archive and closes the
  // growing file. REQUIRES: called once, with the digests of what the file
  // holds.
  void Finish(const quarrystack::tarball::KnownDigests& digests);

  platform::Result<quarrystack::image::Hash> Digest() override;
  platform::Result<quarrystack::image::Hash> DiffID() override;
  platform::Result<int64_t> Size() override;
  platform::Result<quarrystack::image::MediaType> MediaType() override { return media_type_; }
  platform::Result<std::unique_ptr<platform::io::ReadCloser>> Compressed() override { return file_->Open(0); }
  platform::Result<std::unique_ptr<platform::io::ReadCloser>> CompressedFrom(int64_t offset) override {
    return file_->Open(offset);
  }
  // Always fails: the tar stream is not read back.
  platform::Result<std::unique_ptr<platform::io::ReadCloser>> Uncompressed() override;
  platform::Result<std::optional<int64_t>> AwaitBytes(const platform::ContextPtr& ctx, int64_t n) override;

 private:
  const std::shared_ptr<platform::fs::GrowingFile> file_;
  const quarrystack::image::MediaType media_type_;

  std::mutex mu_;
  std::condition_variable finished_;
  // Guarded by mu_.
  std::optional<quarrystack::tarball::KnownDigests> digests_;
};

// Whether `create` can push while it writes the archive of `record` with
// these settings: the default mode (one archive). Split layers and
// --skip-building take the sequential path.
bool CanPushWhileBuilding(bool split_layers);

// The registry side of one run. Start is given as BuildEnv::archive_starting
// and tap() as BuildEnv::archive_tap; after BuildRecord::Create, either
// Finish (the archive is complete) or Abandon (it failed) ends the run.
// The destructor cancels what is still running and joins its thread.
//
// Start, Finish and Abandon are called from the thread that runs Create;
// tap() is written from the compressor's thread.
//
// progress_line (may be null), a terminal's push progress line, takes the
// place of env.registry.progress: it is held (PushProgressLine::Hold) until
// Finish or Abandon has logged the registry steps' lines, so that it is
// drawn after them, as in the sequential run.
class PushWhileBuilding {
 public:
  PushWhileBuilding(Container assembly, std::string base_override, ContainerEnv env,
                    std::shared_ptr<PushProgressLine> progress_line = nullptr);
  ~PushWhileBuilding();
  PushWhileBuilding(const PushWhileBuilding&) = delete;
  PushWhileBuilding& operator=(const PushWhileBuilding&) = delete;

  // Starts the registry work for `record` (scanned, its project directory
  // known; the archive not yet created).
  platform::Status Start(const BuildRecord& record);
  // Counts what reaches the archive file; fails (ending the archive) once
  // the registry side has failed.
  platform::io::Writer& tap() { return tap_; }

  // The archive is complete and result.json written: lets the last bytes
  // go and the layer be committed with record.archive_digests, logs the
  // registry steps in their order as they are reached, and waits for the
  // push. `interrupts` (may be null) is watched while waiting: an interrupt
  // cancels the push, which then ends with its error. Without Start (the
  // base image was a Windows image, or Start was never called) the
  // sequential CreateContainer runs instead.
  platform::Status Finish(const BuildRecord& record, const platform::ContextPtr& interrupts);

  // The archive failed with `archive_error`: stops the registry side and
  // gives the error to report: the registry side's own when it failed first
  // (its log lines printed as far as it got; the archive then stopped
  // because of it), else archive_error.
  platform::Error Abandon(platform::Error archive_error);

 private:
  // How far the registry side got; each step has its log line.
  enum Step { kNone, kPulling, kAppending, kEntryPoint, kPushing };
  class Tap final : public platform::io::Writer {
   public:
    explicit Tap(PushWhileBuilding& owner) : owner_(owner) {}
    platform::Status Write(std::string_view data) override;

   private:
    PushWhileBuilding& owner_;
  };

  // The registry thread's work.
  platform::Status Run(const BuildRecord& record);
  // Moves to `step` (under mu_) and wakes the logging side.
  void Reach(Step step, std::string entry_point_text = {});
  // Logs the lines of the steps reached and not yet logged; waits for the
  // next until all are logged or the registry side ended. Stops waiting
  // when `interrupts` is done. The progress line is released once the
  // pushing step's line is logged.
  void LogSteps(bool wait, const platform::ContextPtr& interrupts);
  // Cancels the registry side and joins its thread.
  void Stop(platform::Error cause);
  // Lets the progress line be drawn, when there is one.
  void ReleaseProgress();

  // Constant after construction.
  const Container assembly_;
  const std::string base_override_;
  const ContainerEnv env_;
  const std::shared_ptr<PushProgressLine> progress_line_;
  platform::ContextPtr ctx_;
  platform::CancelFunc cancel_;

  // Set by Start before the thread starts; then read only.
  std::shared_ptr<platform::fs::GrowingFile> file_;
  std::string base_reference_;
  std::string destination_file_;

  Tap tap_{*this};
  // Set by the registry thread when it has failed.
  std::atomic<bool> registry_failed_{false};

  std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_.
  Step reached_ = kNone;
  Step logged_ = kNone;
  std::string entry_point_text_;
  std::shared_ptr<GrowingLayer> layer_;  // set once the base image is read
  bool ended_ = false;
  bool sequential_ = false;  // the base image needs the sequential path
  platform::Status result_;

  // Joined by Stop, Finish, Abandon or the destructor, before the members
  // above go away.
  std::thread thread_;
};

}  // namespace container
