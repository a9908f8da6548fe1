#include "container/container.h"

#include <algorithm>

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

constexpr std::string_view kLinuxEntrypointScript = "/usr/bin/entrypoint.sh";

std::string Replaced(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

// The entry point's path below the archived source folder. An entry point
// the user named is absolute; the image holds the source folder's content,
// so the part of the path inside that folder is what the image knows.
std::string WithinSourceFolder(const Tarball& record, const platform::path::Rules& rules) {
  const std::string& entry = record.ue_scanner.entry_point_path;
  if (!rules.IsAbs(entry) || record.ue_scanner.source_folder.empty()) return entry;
  const std::string source = rules.Clean(record.ue_scanner.source_folder);
  const std::string cleaned = rules.Clean(entry);
  if (cleaned.size() > source.size() && cleaned.starts_with(source) &&
      (rules.IsSeparator(cleaned[source.size()]) || rules.IsSeparator(source.back()))) {
    size_t start = source.size();
    while (start < cleaned.size() && rules.IsSeparator(cleaned[start])) ++start;
    return cleaned.substr(start);
  }
  return entry;
}

}  // namespace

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

Result<std::vector<std::string>> EntryPointFor(std::string_view os, const Tarball& record,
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

std::string ArchivePath(const Tarball& record, const platform::path::Rules& rules) {
  return rules.FromSlash(rules.Join({record.destination_folder, record.destination_file}));
}

Status CreateContainer(const Container& c, std::string_view base_override, const ContainerEnv& env) {
  const Tarball& record = c.tarball;
  const BaseImage base = BaseImageFor(record.ue_scanner.os_type, base_override);
  std::vector<facade::Option> pull_options = {facade::WithPlatform(base.platform)};
  pull_options.insert(pull_options.end(), env.extra_options.begin(), env.extra_options.end());

  log::Printf("Pulling base container: {}\n", base.reference);
  auto base_image = PW_TRY(facade::Pull(base.reference, pull_options));

  log::Printf("Appending Project tar to container: {}\n", record.destination_file);
  const std::string archive = ArchivePath(record, env.rules);
  facade::DigestsByPath known;
  if (record.archive_digests) known.emplace(archive, *record.archive_digests);
  auto appended = PW_TRY(facade::Append(base_image, {archive}, known));

  quarrystack::image::ConfigFile config = PW_TRY(appended->ConfigFile());
  std::vector<std::string> entry_point = PW_TRY(EntryPointFor(config.os, record, env.rules));
  quarrystack::image::Config run_config = config.config;
  run_config.entrypoint = entry_point;
  log::Printf("Setting the entry point to in the container to {}\n", platform::text::FormatList(entry_point));
  auto final_image = PW_TRY(quarrystack::mutate::Config(appended, run_config));

  log::Printf("Pushing Container to registry {}\n", c.image_tag);
  std::vector<facade::Option> push_options = {facade::WithPlatform(base.platform)};
  if (c.insecure_registry) push_options.push_back(facade::Insecure());
  push_options.insert(push_options.end(), env.extra_options.begin(), env.extra_options.end());
  return facade::Push(final_image, c.image_tag, push_options);
}

}  // namespace container
