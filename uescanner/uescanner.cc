/*
 * Finds the entry point of a packaged program, either under a directory tree or from one given
 * file, through the filesystem and path rules in env. Scan walks the tree and stops at the first
 * directory whose listing has a name containing ".sh" or ".exe" that the filter allows. It hands
 * that file to CheckLinuxProject or CheckWindowsProject. The Linux check reads the launch script
 * line by line and accepts it when a program named on a line containing "$@" exists beside it. The
 * Windows check searches the entries beside the executable for Binaries/Win64 executables and
 * prefers one ending in -Cmd.exe.
 */
#include "uescanner/uescanner.h"

#include <regex>

#include "platform/log/log.h"

namespace uescanner {

using platform::Error;
using platform::Errorf;
using platform::Ok;
using platform::Result;
using platform::Status;
using platform::Unexpected;

namespace {

// Longest line, line end included, that a launch script may have.
constexpr size_t kMaxLine = 64 * 1024;

// Returned by LineReader::Next when a line fills kMaxLine bytes without a line end.
inline constexpr platform::SentinelError ErrLineTooLong{"token too long"};

// Reads a stream line by line: lines end at "\n", a "\r" right before it is
// dropped, and the last line may lack its line end.
class LineReader {
 public:
  explicit LineReader(platform::io::Reader& r) : r_(r) {}

  // The next line; ErrEOF at the end, ErrLineTooLong or the reader's error.
  platform::Result<std::string> Next() {
    while (true) {
      // buf_ holds unread bytes from start_ on; a complete line is served from it before any
      // further read.
      size_t nl = buf_.find('\n', start_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(start_, nl - start_);
        start_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // At end of input the remaining bytes form the last line, and a trailing "\r" is dropped
      // there too; the call after that gives ErrEOF.
      if (eof_) {
        if (start_ >= buf_.size()) return Unexpected(platform::io::ErrEOF);
        std::string line = buf_.substr(start_);
        start_ = buf_.size();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Consumed bytes are dropped before reading, so buf_ then holds only the current partial
      // line.
      buf_.erase(0, start_);
      start_ = 0;
      // Each read is capped to keep buf_ within kMaxLine. So 65535 characters plus "\n" still fit,
      // while 65536 characters without a line end fill the buffer and fail here.
      if (buf_.size() >= kMaxLine) return Unexpected(ErrLineTooLong);
      char chunk[8192];
      size_t want = std::min(sizeof chunk, kMaxLine - buf_.size());
      auto n = r_.Read(std::span<char>(chunk, want));
      if (!n) {
        // ErrEOF from the reader only marks the end, so the loop can still return the buffered
        // last line.
        if (!platform::Is(n.error(), platform::io::ErrEOF)) return Unexpected(n.error());
        eof_ = true;
        continue;
      }
      buf_.append(chunk, *n);
    }
  }

 private:
  platform::io::Reader& r_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
};

const std::regex& ProjectRootVariable() {
  // Matches $UE_PROJECT_ROOT and $UE4_PROJECT_ROOT.
  static const std::regex re(R"(\$UE4?_PROJECT_ROOT)");
  return re;
}

}  // namespace

// Returns the first entry that contains text anywhere, not only as a suffix, so "run.sh.bak"
// matches ".sh".
std::optional<std::string> DoesItemExist(std::string_view text, const std::vector<std::string>& entries) {
  for (const auto& e : entries)
    if (e.find(text) != std::string::npos) return e;
  return std::nullopt;
}

namespace {

// The launch script's entry point when the program it names exists beside
// it; nullopt when none of the programs it names does (the last one named,
// or "", in `last_program`).
platform::Result<std::optional<ScanResult>> ReadLaunchScript(std::string_view script_path, const Env& env,
                                                             std::string& last_program) {
  platform::log::Printf("Linux Script Found Checking contents of: {}\n", script_path);
  auto file = PW_TRY(env.fs->Open(script_path));
  const std::string folder = env.rules.Dir(script_path);

  std::optional<ScanResult> found;
  LineReader lines(*file);
  while (true) {
    auto line = lines.Next();
    if (!line) {
      if (!platform::Is(line.error(), platform::io::ErrEOF)) return Unexpected(line.error());
      break;
    }
    if (line->find("$@") == std::string::npos) continue;
    // The program is the line's first word up to a space, or the whole line. For example,
    // "$UE4_PROJECT_ROOT/Game/Binaries/Linux/Game" Game "$@" gives /Game/Binaries/Linux/Game once
    // the quotes and the variable are removed.
    std::string program = line->substr(0, line->find(' '));
    std::erase(program, '"');
    last_program = std::regex_replace(program, ProjectRootVariable(), "");
    // The name is looked up relative to the script's folder; a missing program is skipped and
    // reading goes on.
    if (!env.fs->Stat(env.rules.Join({folder, last_program}))) continue;
    platform::log::Printf("Binary exists in location: {}", last_program);
    // Every existing program gives the same result, so later matches only overwrite it, while
    // last_program keeps the last name read.
    found = ScanResult{.entry_point_path = std::string(script_path),
                       .source_folder = folder,
                       .os_type = std::string(kLinux)};
  }
  return found;
}

}  // namespace

Result<ScanResult> Scan(std::string_view root, std::string_view filter, const Env& env) {
  platform::log::Print("Preparing files\n");
  const bool linux_allowed = filter.empty() || filter == kLinux;
  const bool windows_allowed = filter.empty() || filter == kWin64;

  std::optional<ScanResult> found;
  PW_TRY(platform::fs::Walk(
      *env.fs, env.rules, root,
      [&](const std::string& p, const platform::fs::FileInfo* info, const Error&) -> Status {
        // Errors of the walk itself are not examined: an item that could not
        // be examined is passed over.
        if (found || !info || !info->IsDir()) return Ok();
        // A directory that cannot be listed ends the walk with an error.
        auto listing = env.fs->ReadDirNames(p);
        if (!listing) {
          return Unexpected(Errorf("Unable to get a list of files from the directory: {}", listing.error().Message()));
        }
        // Within one directory a script is tried before an executable; a failed check returns its
        // error from the callback.
        if (linux_allowed) {
          if (auto script = DoesItemExist(".sh", *listing)) {
            found = PW_TRY(CheckLinuxProject(env.rules.Join({p, *script}), env));
            return Ok();
          }
        }
        if (windows_allowed) {
          if (auto exe = DoesItemExist(".exe", *listing)) {
            found = PW_TRY(CheckWindowsProject(env.rules.Join({p, *exe}), env));
            return Ok();
          }
        }
        return Ok();
      }));
  if (!found) return Unexpected(Errorf("No valid project entrypoint found within directory: {}", root));
  // root_path is filled in only by Scan.
  found->root_path = std::string(root);
  return std::move(*found);
}

Result<ScanResult> ScanFile(std::string_view path, const Env& env) {
  // The kind is chosen from the name alone: ".sh" anywhere in the path is tried first, then
  // ".exe".
  if (path.find(".sh") != std::string_view::npos) {
    std::string last_program;
    std::optional<ScanResult> found = PW_TRY(ReadLaunchScript(path, env, last_program));
    // Unlike CheckLinuxProject, a script that names no existing program is not an error: the
    // result holds only its path.
    if (!found) return ScanResult{.entry_point_path = std::string(path)};
    return std::move(*found);
  }
  if (path.find(".exe") != std::string_view::npos) return CheckWindowsProject(path, env);
  return Unexpected(Errorf("Unable to detect OS based on supplied file: {}", path));
}

Result<ScanResult> CheckLinuxProject(std::string_view script_path, const Env& env) {
  std::string last_program;
  std::optional<ScanResult> found = PW_TRY(ReadLaunchScript(script_path, env, last_program));
  // The error names the last program read, or "" when no line contained "$@".
  if (!found) return Unexpected(Errorf("unable to find the binary {} at path {}", script_path, last_program));
  return std::move(*found);
}

Result<ScanResult> CheckWindowsProject(std::string_view executable_path, const Env& env) {
  platform::log::Print("Windows project detected\n");
  const platform::path::Rules& rules = env.rules;
  const std::string folder = rules.Dir(executable_path);
  auto entries = PW_TRY(env.fs->ReadDirNames(folder));

  std::string project_dir;
  std::vector<std::string> candidates;
  // The first entry, in listing order, with any .exe under Binaries/Win64 becomes the project
  // directory.
  for (const auto& entry : entries) {
    auto matches = PW_TRY(platform::fs::Glob(*env.fs, rules, rules.Join({folder, entry, "Binaries", "Win64", "*.exe"})));
    if (!matches.empty()) {
      project_dir = entry;
      candidates = std::move(matches);
      break;
    }
  }

  std::string chosen;
  for (const auto& c : candidates) {
    if (c.ends_with("-Cmd.exe")) {
      chosen = c;
      break;
    }
  }
  // Without a -Cmd.exe, the first match is used and a warning is logged.
  if (chosen.empty()) {
    for (const auto& c : candidates) {
      if (c.ends_with(".exe")) {
        chosen = c;
        break;
      }
    }
    if (!chosen.empty()) {
      platform::log::Print(
          "You are building a Windows container of a UE application that has no console executable (-Cmd.exe), "
          "this may be hard to debug! Consider adding bIsBuildingConsoleApplication=true to your UE project's "
          ".target.cs file and repackaging your project.\n");
    }
  }
  if (chosen.empty()) {
    return Unexpected(Errorf("unable to locate binaries with a -Cmd.exe or .exe suffix in location: {}",
                             rules.Join({folder, "Binaries", "Win64"})));
  }
  auto info = PW_TRY(env.fs->Stat(chosen));
  if (info.IsDir()) return Unexpected(Error::New("entry point path  is a directory not a file"));

  // The entry point is relative to folder: an entry Game holding Game-Cmd.exe gives
  // Game/Binaries/Win64/Game-Cmd.exe, joined with the rules' separator.
  return ScanResult{.entry_point_path = rules.Join({project_dir, "Binaries", "Win64", rules.Base(chosen)}),
                    .source_folder = folder,
                    .os_type = std::string(kWin64)};
}

}  // namespace uescanner
