// The run handler of podwright create: turns the flags into a build record,
// builds the project archive (or reuses an earlier build), stores the record
// as result.json and has the image assembled and pushed.
#include "cmd/handlers.h"

#include "container/container.h"
#include "container/overlap.h"
#include "container/push_progress.h"
#include "container/build_record.h"
#include "platform/env.h"
#include "platform/fs/fs.h"
#include "platform/fs/lock.h"
#include "platform/interrupt/interrupt.h"
#include "platform/log/log.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "uescanner/uescanner.h"

namespace cmd {

namespace log = platform::log;
using platform::Result;
using platform::Status;
using platform::Unexpected;

namespace {

// The first wait of a push's whole-attempt retries (by default 1s, then
// three times as long, three attempts in all), as a count and a unit
// ("50ms"). Tests shorten it; users on a flaky line may lengthen it.
constexpr std::string_view kRetryBackoffVariable = "PODWRIGHT_RETRY_BACKOFF";

// The retry schedule that kRetryBackoffVariable asks for, if it is set.
Result<std::optional<quarrystack::remote::transport::Backoff>> RetryBackoff() {
  const std::optional<std::string> value = platform::Getenv(kRetryBackoffVariable);
  if (!value || value->empty()) return std::nullopt;
  const auto first = platform::text::ParseDuration(*value);
  if (!first) {
    return Unexpected(platform::Errorf("{}: {} is not a duration such as \"1s\" or \"50ms\"", kRetryBackoffVariable,
                                       platform::text::Quote(*value)));
  }
  quarrystack::remote::transport::Backoff backoff = quarrystack::remote::Options().retry_backoff;
  backoff.duration = *first;
  return backoff;
}

// The file in the temp folder whose lock a run holds while it uses the
// folder. It stays after the run (an empty file): removing it on the way out
// would let two runs hold locks on two different files of that name.
constexpr std::string_view kTempFolderLockName = ".podwright.lock";

// Takes the temp folder for this run, before anything is written to it, so
// that two runs never mix their archives and records in one folder. A
// missing folder is created (with its parents, as the archive's folder
// always was) when create_missing; otherwise (--skip-building, which only
// reuses what is there) nothing is locked and the result is null, leaving
// the missing record to be reported as before. The lock is released when
// the result is destroyed or the process ends, however it ends.
Result<std::unique_ptr<platform::fs::FileLock>> TakeTempFolder(const std::string& folder, bool create_missing,
                                                               const platform::path::Rules& rules) {
  platform::fs::FileSystem& files = platform::fs::Default();
  if (auto info = files.Stat(folder); !info && platform::fs::IsNotExist(info.error())) {
    if (!create_missing) return nullptr;
    PW_TRY(files.MkdirAll(folder, 0777));
  }
  auto lock = platform::fs::TryLockFile(rules.Join({folder, kTempFolderLockName}));
  if (!lock && platform::Is(lock.error(), platform::fs::ErrLocked)) {
    return Unexpected(platform::WithCause(
        fmt::format("temp folder {} is in use by another run of create: wait for it to end, or use another "
                    "--temp-folder",
                    folder),
        lock.error()));
  }
  return lock;
}

// The OSType an --os-type value asks for; empty for none.
Result<std::string> RequestedOsType(const std::string& value) {
  if (value.empty()) return std::string();
  const std::string lower = platform::text::ToLower(value);
  if (lower == "linux") return std::string(uescanner::kLinux);
  if (lower == "windows") return std::string(uescanner::kWin64);
  return Unexpected(
      platform::Errorf("OS type \"{}\" unrecognized, valid options are \"linux\" and \"windows\"", value));
}

// The record of an earlier build, for --skip-building. A record of the other
// mode (with or without --split-layers) would push another image than the
// one asked for: it is an error.
Result<container::BuildRecord> ReuseBuild(const container::BuildRecord& requested, const Command& c, bool split) {
  const platform::path::Rules rules = platform::path::Host();
  const std::string record_path = container::ResultFilePath(requested.destination_folder, rules);
  PW_TRY(platform::fs::Default().Stat(record_path));
  container::BuildRecord previous = PW_TRY(container::ReadResultFile(requested.destination_folder));
  if (previous.Split() != split) {
    return Unexpected(platform::Errorf(
        "{} records a build {} --split-layers: run again {} --split-layers, or without --skip-building to build anew",
        record_path, previous.Split() ? "with" : "without", previous.Split() ? "with" : "without"));
  }
  if (c.Changed("temp-file") && c.GetString("temp-file") != previous.destination_file) {
    log::Fatalf("result.json in target folder does not match destination file.\n\tExpected: {}\n\tFound: {}\n",
                c.GetString("temp-file"), previous.destination_file);
  }
  if (previous.ue_scanner.entry_point_path.empty()) {
    log::Fatal("error with previous build, remove the skip building flag and try again");
  }
  return previous;
}

// Writes the archive while the registry work runs beside it
// (container::PushWhileBuilding): the base image is pulled and the project
// layer's upload follows the archive file. Logs, result.json and the exit
// status are those of the sequential run, and so is the push's progress line
// on a terminal (progress_line, may be null). Ctrl-C ends the process at once
// while the archive is written, and cancels the push afterwards, as there.
Status BuildWhilePushing(container::BuildRecord& record, std::string_view entry_point, container::BuildEnv build_env,
                         container::Container assembly, const std::string& base_override,
                         container::ContainerEnv env, std::shared_ptr<container::PushProgressLine> progress_line) {
  container::PushWhileBuilding push(std::move(assembly), base_override, std::move(env), std::move(progress_line));
  build_env.archive_starting = [&push](const container::BuildRecord& r) { return push.Start(r); };
  build_env.archive_tap = &push.tap();
  if (Status built = record.Create(entry_point, build_env); !built) return Unexpected(push.Abandon(built.error()));
  // Stored before the layer is committed, so that a failed push can be
  // resumed with --skip-building.
  if (Status stored = container::WriteResultFile(record); !stored) return Unexpected(push.Abandon(stored.error()));
  auto watch = platform::interrupt::Watch::Start(platform::Context::Background());
  if (!watch) return Unexpected(push.Abandon(watch.error()));
  const Status pushed = push.Finish(record, (*watch)->context());
  if (!pushed && (*watch)->Interrupted()) return Unexpected(platform::Wrap(pushed.error(), "interrupted"));
  PW_TRY(pushed);
  log::Print("successfully pushed the container");
  return platform::Ok();
}

}  // namespace

Status RunCreate(const Command& c) {
  const platform::path::Rules rules = platform::path::Host();
  const std::string entry_point_file = c.GetString("entrypointFile");
  const std::string os_type_flag = c.GetString("os-type");
  const bool insecure = c.GetBool("insecure").value_or(false);
  const bool split = c.GetBool("split-layers").value_or(false);
  // Checked before anything is written.
  const std::optional<int64_t> source_date_epoch =
      PW_TRY(container::ParseSourceDateEpoch(platform::Getenv(container::kSourceDateEpochVariable)));

  const std::string wd = PW_TRY(platform::fs::Default().Getwd());
  container::BuildRecord record;
  record.ue_scanner.source_folder = rules.Abs(c.GetString("package"), wd);
  record.destination_folder = c.GetString("temp-folder");
  record.destination_file = c.GetString("temp-file");

  const std::string requested_os = PW_TRY(RequestedOsType(os_type_flag));
  record.ue_scanner.os_type = requested_os;

  if (!entry_point_file.empty()) {
    if (c.Changed("skip-building")) log::Fatal("Cannot apply both --entrypointFile and --skip-building");
    const uescanner::ScanResult named = PW_TRY(uescanner::ScanFile(entry_point_file));
    record.ue_scanner.entry_point_path = named.entry_point_path;
    // A script whose program is missing leaves the folder and the kind as
    // they were.
    if (!named.source_folder.empty()) record.ue_scanner.source_folder = named.source_folder;
    if (!named.os_type.empty()) record.ue_scanner.os_type = named.os_type;
    if (!requested_os.empty() && record.ue_scanner.os_type != requested_os) {
      log::Fatalf("OSType mismatch, entrypoint file is \"{}\" but --os-type requested \"{}\"\n",
                  record.ue_scanner.os_type, os_type_flag);
    }
  }

  // Held until the handler returns (or the process ends).
  const std::unique_ptr<platform::fs::FileLock> folder_lock =
      PW_TRY(TakeTempFolder(record.destination_folder, !c.Changed("skip-building"), rules));

  const Result<std::optional<quarrystack::remote::transport::Backoff>> backoff = RetryBackoff();
  // Only a person watching a terminal wants the push's progress line.
  std::shared_ptr<container::PushProgressLine> progress_line;
  if (log::IsTerminal()) progress_line = std::make_shared<container::PushProgressLine>();
  if (!c.Changed("skip-building") && container::CanPushWhileBuilding(split) && backoff) {
    container::Container assembly{.tarball = record,
                                  .image_tag = platform::text::ToLowerUnicode(c.GetString("tag")),
                                  .insecure_registry = insecure};
    container::ContainerEnv env;
    env.source_date_epoch = source_date_epoch;
    env.registry.retry_backoff = *backoff;
    return BuildWhilePushing(record, entry_point_file,
                             container::BuildEnv{.source_date_epoch = source_date_epoch, .split_layers = split},
                             std::move(assembly), c.GetString("base-container-override"), std::move(env),
                             std::move(progress_line));
  }

  if (c.Changed("skip-building")) {
    record = PW_TRY(ReuseBuild(record, c, split));
  } else {
    PW_TRY(record.Create(entry_point_file,
                         container::BuildEnv{.source_date_epoch = source_date_epoch, .split_layers = split}));
  }

  // Stored before any registry write, so that a failed push can be resumed
  // with --skip-building.
  PW_TRY(container::WriteResultFile(record));

  container::Container assembly{.tarball = std::move(record),
                                .image_tag = platform::text::ToLowerUnicode(c.GetString("tag")),
                                .insecure_registry = insecure};
  container::ContainerEnv env;
  env.source_date_epoch = source_date_epoch;
  env.registry.retry_backoff = PW_TRY(backoff);

  env.registry.progress = std::move(progress_line);

  // From here on Ctrl-C cancels the registry work instead of ending the
  // process at once: transfers in flight are abandoned and the upload
  // tasks joined through the ordinary error paths, and the run ends with
  // "Error: interrupted: ..." (status 1). The archive and result.json stay
  // for a later --skip-building. A second Ctrl-C ends the process at once.
  std::unique_ptr<platform::interrupt::Watch> watch =
      PW_TRY(platform::interrupt::Watch::Start(platform::Context::Background()));
  env.registry.context = watch->context();
  const Status pushed = container::CreateContainer(assembly, c.GetString("base-container-override"), env);
  if (!pushed && watch->Interrupted()) return Unexpected(platform::Wrap(pushed.error(), "interrupted"));
  PW_TRY(pushed);
  log::Print("successfully pushed the container");
  return platform::Ok();
}

}  // namespace cmd
