// The packaged project scanner: finds a packaged project's entry point,
// decides whether it is a Linux or a Windows package, and narrows the folder
// that becomes the image's project directory.
//
// A scan is a function that returns what it found (ScanResult). Each takes
// the file system and path rules it uses (Env, by default the host's), so
// that Windows packages can be scanned under Windows rules on any host.
// Progress goes to the standard logger.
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

// What a scan found.
struct ScanResult {
  // The entry point: a Linux launch script's path as the search met it, or,
  // for a Windows package, a path relative to source_folder (project
  // directory, Binaries, Win64, executable; host separator).
  std::string entry_point_path;
  // Where the search started (Scan's root); empty for a file the user named.
  std::string root_path;
  // The folder that holds the entry point.
  std::string source_folder;
  // The kind of package found: kLinux or kWin64.
  uescanner::OSType os_type;

  bool operator==(const ScanResult&) const = default;
};

// Logs "Preparing files" and walks the tree under root (platform::fs::Walk)
// for the first folder that holds a launch script (a name containing ".sh",
// checked with CheckLinuxProject) or else an executable (".exe", checked with
// CheckWindowsProject); `filter` (kLinux or kWin64; empty for both) limits
// the kinds looked for. The first folder with a candidate decides: its
// check's error is the scan's. Items the walk cannot examine are passed
// over. Errors: "Unable to get a list of files from the directory: <err>";
// "No valid project entrypoint found within directory: <root>"; the
// checks'.
platform::Result<ScanResult> Scan(std::string_view root, std::string_view filter, const Env& env = {});

// Classifies one file the user named: ".sh" anywhere in the path means a
// Linux launch script (CheckLinuxProject), else ".exe" a Windows executable
// (CheckWindowsProject); otherwise the error "Unable to detect OS based on
// supplied file: <path>". A launch script whose program is missing is still
// taken, as the user named it: the result then holds only entry_point_path
// (no folder, no kind).
platform::Result<ScanResult> ScanFile(std::string_view path, const Env& env = {});

// Reads a launch script: each line that passes the arguments on ("$@")
// names a program (its first word, quotes removed, "$UE_PROJECT_ROOT" or
// "$UE4_PROJECT_ROOT" dropped), looked up beside the script. When one
// exists, the result is the script, its folder and kLinux. Errors: the
// file system's; "token too long" for a line over 64 KiB; "unable to find
// the binary <script> at path <last program named>".
platform::Result<ScanResult> CheckLinuxProject(std::string_view script_path, const Env& env = {});

// Looks, in the folder of the executable, for the first entry (listing
// order) with executables in <entry>/Binaries/Win64, and takes the one
// ending "-Cmd.exe", else the first ".exe" (logging a warning that the
// package has no console executable). Errors: the file system's; "unable to
// locate binaries with a -Cmd.exe or .exe suffix in location:
// <folder>/Binaries/Win64" (joined by the rules);
// "entry point path  is a directory not a file".
platform::Result<ScanResult> CheckWindowsProject(std::string_view executable_path, const Env& env = {});

// The first name, in listing order, that contains text (case-sensitive).
std::optional<std::string> DoesItemExist(std::string_view text, const std::vector<std::string>& entries);

}  // namespace uescanner
