// The packaged project scanner: finds a packaged project's entry point,
// decides whether it is a Linux or a Windows package, and narrows the folder
// that becomes the image's project directory.
//
// Operations change the record in place and never clear a field they do not
// set. Each has a form that uses the host's file system and path rules and
// one that takes them (Env), so that Windows packages can be scanned under
// Windows rules on any host. Progress goes to the standard logger.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/fs/fs.h"
#include "platform/path/path.h"

namespace uescanner {

// "Linux" or "Win64"; empty means undecided (as a filter: both allowed).
using OSType = std::string;
inline constexpr std::string_view kLinux = "Linux";
inline constexpr std::string_view kWin64 = "Win64";

// Where a scan looks: the file system and the path rules used to join.
// REQUIRES: *fs outlives every scan that uses the Env.
struct Env {
  platform::fs::FileSystem* fs = &platform::fs::Default();
  platform::path::Rules rules = platform::path::Host();
};

struct UEScanner {
  // The entry point: a Linux launch script's path as the search met it, or,
  // for a Windows package, a path relative to source_folder (project
  // directory, Binaries, Win64, executable; host separator).
  std::string entry_point_path;
  // Where the search starts (set by the caller).
  std::string root_path;
  // The folder that holds the entry point.
  std::string source_folder;
  // On input a filter, on output the kind of package found.
  uescanner::OSType os_type;

  // Logs "Preparing files" and searches root_path.
  platform::Status Start(const Env& env = {});
  // Searches the tree under root; on success entry_point_path, source_folder
  // and os_type are set.
  platform::Status CheckForRequiredFiles(std::string_view root, const Env& env = {});
  // Classifies one file the user named: ".sh" anywhere in the path means a
  // Linux script, else ".exe" a Windows executable.
  platform::Status CheckSpecificFile(std::string_view path, const Env& env = {});
  platform::Status LinuxProjectCheck(std::string_view script_path, const Env& env = {});
  platform::Status WindowsProjectCheck(std::string_view executable_path, const Env& env = {});

  bool operator==(const UEScanner&) const = default;
};

// The first name, in listing order, that contains text (case-sensitive).
std::optional<std::string> DoesItemExist(std::string_view text, const std::vector<std::string>& entries);

}  // namespace uescanner
