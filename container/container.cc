/*
 * Builds a container image from a packaged project and pushes it to a registry. It picks and pulls
 * a base image for the project's OS type and appends the project's tar archives as layers. It then
 * sets the entry point in the image config, optionally clamps timestamps, and pushes to the image
 * tag. The helpers derive the base image, archive paths and entry point from a BuildRecord and
 * path Rules, and CreateContainer calls them in that order. For split records each layer file
 * becomes its own layer, and a blob report callback collects the digests the registry already had
 * so they can be counted after the push.
 */
#include "container/container.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "platform/fs/fs.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "quarrystack/mutate/mutate.h"

namespace container {

namespace facade = quarrystack::facade;
namespace log = platform::log;
using platform::Result;
using platform::Status;
using platform::Unexpected;

namespace {

// The digests of blobs that a push found in the registry or mounted.
struct ReusedBlobs {
  std::mutex mu;
  std::set<quarrystack::image::Hash> digests;  // guarded by mu
};

constexpr std::string_view kLinuxEntrypointScript = "/usr/bin/entrypoint.sh";

// Returns a copy of s with every occurrence of from replaced by to.
std::string Replaced(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

// The entry point's path below the archived source folder. An entry point
// the user named is absolute; the image holds the source folder's content,
// so the part of the path inside that folder is what the image knows.
std::string WithinSourceFolder(const BuildRecord& record, const platform::path::Rules& rules) {
  const std::string& entry = record.ue_scanner.entry_point_path;
  // A relative entry point, or one with no source folder, is returned as given.
  if (!rules.IsAbs(entry) || record.ue_scanner.source_folder.empty()) return entry;
  const std::string source = rules.Clean(record.ue_scanner.source_folder);
  const std::string cleaned = rules.Clean(entry);
  // The character right after the prefix must be a separator, so source "/proj" with entry
  // "/proj/Bin/Game.exe" yields "Bin/Game.exe", while "/project2/x" does not match despite sharing
  // the prefix.
  if (cleaned.size() > source.size() && cleaned.starts_with(source) &&
      (rules.IsSeparator(cleaned[source.size()]) || rules.IsSeparator(source.back()))) {
    size_t start = source.size();
    while (start < cleaned.size() && rules.IsSeparator(cleaned[start])) ++start;
    return cleaned.substr(start);
  }
  return entry;
}

}  // namespace

// Architecture is always amd64 and a non-empty override always wins. An unknown OS type leaves the
// platform OS empty and the reference as the override.
BaseImage BaseImageFor(std::string_view os_type, std::string_view base_override) {
  BaseImage b;
  b.platform.architecture = "amd64";
  b.reference = std::string(base_override);
  if (os_type == uescanner::kLinux) {
    b.platform.os = "linux";
    if (b.reference.empty()) b.reference = std::string(kLinuxBaseImage);
  } else if (os_type == uescanner::kWin64) {
    b.platform.os = "windows";
    if (b.reference.empty()) b.reference = std::string(kWindowsBaseImage);
  }
  return b;
}

// Linux gets the fixed script followed by the binary's base name under the container destination,
// with forward slashes. Windows gets the path under the source folder prefixed with UE, so
// "Bin/Game.exe" becomes "C:\UE\Bin\Game.exe".
Result<std::vector<std::string>> EntryPointFor(std::string_view os, const BuildRecord& record,
                                               const platform::path::Rules& rules) {
  if (os == "linux") {
    std::string script = rules.Join({record.container_destination_path, rules.Base(record.ue_scanner.entry_point_path)});
    return std::vector<std::string>{std::string(kLinuxEntrypointScript), Replaced(std::move(script), '\\', '/')};
  }
  if (os == "windows") {
    std::string path = rules.Join({"UE", Replaced(WithinSourceFolder(record, rules), '\\', '/')});
    return std::vector<std::string>{"C:\\" + Replaced(std::move(path), '/', '\\')};
  }
  return Unexpected(platform::Error::New("unhandled OS type"));
}

std::string ArchivePath(const BuildRecord& record, const platform::path::Rules& rules) {
  return rules.FromSlash(rules.Join({record.destination_folder, record.destination_file}));
}

std::vector<std::string> LayerArchivePaths(const BuildRecord& record, const platform::path::Rules& rules) {
  // An unsplit record has a single archive, and a split one has one path per layer file, in order.
  if (!record.Split()) return {ArchivePath(record, rules)};
  std::vector<std::string> paths;
  for (const std::string& file : record.layer_files) {
    paths.push_back(rules.FromSlash(rules.Join({record.destination_folder, file})));
  }
  return paths;
}

// Any time later than epoch is set to epoch and earlier times are kept, so with epoch 1000 a
// creation time of 1500 becomes 1000.
quarrystack::image::ConfigFile ClampTimes(quarrystack::image::ConfigFile config, int64_t epoch) {
  const quarrystack::image::Time limit = quarrystack::image::Time::Unix(epoch, 0);
  auto clamp = [&limit](quarrystack::image::Time& t) {
    if (t.After(limit)) t = limit;
  };
  clamp(config.created);
  for (quarrystack::image::History& h : config.history) clamp(h.created);
  return config;
}

Status CreateContainer(const Container& c, std::string_view base_override, const ContainerEnv& env) {
  const BuildRecord& record = c.tarball;
  const BaseImage base = BaseImageFor(record.ue_scanner.os_type, base_override);
  facade::Settings pull = env.registry;
  pull.platform = base.platform;
  pull.progress = nullptr;

  log::Printf("Pulling base container: {}\n", base.reference);
  // The pull uses the base platform and never reports progress.
  auto base_image = PW_TRY(facade::Pull(base.reference, pull));

  const std::vector<std::string> archives = LayerArchivePaths(record, env.rules);
  // Known digests are handed to Append keyed by archive path. A split layer beyond the end of
  // layer_digests gets no entry, and archives[i] lines up with layer_files[i] because both come
  // from layer_files.
  facade::DigestsByPath known;
  if (!record.Split()) {
    log::Printf("Appending Project tar to container: {}\n", record.destination_file);
    if (record.archive_digests) known.emplace(archives.front(), *record.archive_digests);
  } else {
    for (size_t i = 0; i < archives.size(); ++i) {
      log::Printf("Appending Project tar to container: {}\n", record.layer_files[i]);
      if (i < record.layer_digests.size()) known.emplace(archives[i], record.layer_digests[i]);
    }
  }
  auto appended = PW_TRY(facade::Append(base_image, archives, known));

  quarrystack::image::ConfigFile config = PW_TRY(appended->ConfigFile());
  // The entry point follows the OS in the appended image's config, not the record's OS type, so a
  // base whose OS is neither linux nor windows fails here.
  std::vector<std::string> entry_point = PW_TRY(EntryPointFor(config.os, record, env.rules));
  config.config.entrypoint = entry_point;
  log::Printf("Setting the entry point to in the container to {}\n", platform::text::FormatList(entry_point));
  if (env.source_date_epoch) config = ClampTimes(std::move(config), *env.source_date_epoch);
  auto final_image = PW_TRY(quarrystack::mutate::ConfigFile(appended, std::move(config)));

  log::Printf("Pushing Container to registry {}\n", c.image_tag);
  facade::Settings push = env.registry;
  push.platform = base.platform;
  push.insecure = c.insecure_registry;
  // A push with progress must count its bytes beforehand, which a streaming
  // layer (an archive path that is a pipe or a device) cannot give.
  if (push.progress != nullptr && !std::all_of(archives.begin(), archives.end(), [](const std::string& a) {
        auto info = platform::fs::Default().Stat(a);
        return info && info->IsRegular();
      })) {
    push.progress = nullptr;
  }
  // The blobs the registry held already (or mounted): written by the
  // upload tasks, read once the push has joined them.
  auto reused = std::make_shared<ReusedBlobs>();
  // Only split records install the report. Pushed blobs are ignored and every other outcome is
  // recorded.
  if (record.Split()) {
    push.blob_report = [reused](const quarrystack::image::Hash& digest, quarrystack::remote::BlobOutcome outcome) {
      if (outcome == quarrystack::remote::BlobOutcome::kPushed) return;
      std::lock_guard lock(reused->mu);
      reused->digests.insert(digest);
    };
  }
  PW_TRY(facade::Push(final_image, c.image_tag, push));

  if (record.Split()) {
    const quarrystack::image::Manifest manifest = PW_TRY(final_image->Manifest());
    const std::vector<quarrystack::image::Descriptor> layers = manifest.layers.value_or(
        std::vector<quarrystack::image::Descriptor>{});
    // Project layers come after the base layers, so they are the last `project` entries. With
    // three base layers and two archives, indices 3 and 4 are checked.
    const size_t project = std::min(archives.size(), layers.size());
    size_t n = 0;
    std::lock_guard lock(reused->mu);
    for (size_t i = layers.size() - project; i < layers.size(); ++i) {
      if (reused->digests.contains(layers[i].digest)) ++n;
    }
    log::Printf("{} of {} project layers were in the registry already and were not sent\n", n, project);
  }
  return platform::Ok();
}

}  // namespace container
