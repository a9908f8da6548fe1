/*
 * Tests the packaged-project scanner with tables of cases that RunCase drives one by one. Each
 * case builds a package in a fresh temporary folder, captures the log, runs Scan or ScanFile, and
 * compares the result or error and the log lines after expanding "$ROOT". Linux cases use the host
 * file system with the temporary folder as the root. Windows cases go through a
 * WindowsDriveFileSystem over the temporary folder, so the package written to <temp>/pkg is
 * scanned as C:\pkg under Windows rules. Separate tests cover host separators, a failing directory
 * listing and DoesItemExist.
 */
#include "uescanner/uescanner.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "testsupport/common/common.h"
#include "testsupport/packages/packages.h"

namespace uescanner {
namespace {

using testsupport::MakeLinuxPackage;
using testsupport::MakeWindowsPackage;
using testsupport::TempDir;
using testsupport::WriteFile;

// The warning CheckWindowsProject logs when it falls back to a plain ".exe"; cases put it in
// log_has when it must appear and in log_lacks when it must not.
constexpr char kWarning[] = "You are building a Windows container of a UE application that has no console executable";

// One scan: set up a folder, run a scan, compare the result or the error.
struct Case {
  std::string name;
  // Receives the real folder on disk and writes the package there before the scan runs.
  std::function<void(const std::string& dir)> setup;
  std::string filter;  // Scan's filter
  std::string op;      // "scan" for Scan of the root, or a path for ScanFile ("$ROOT" is replaced)
  // Expected result ("$ROOT" is replaced by the scanned root).
  std::string error;
  // Compared only when error is empty; os_type is compared as written, without "$ROOT" expansion.
  std::string entry_point, source_folder, os_type;
  // log_has entries are expanded and must appear as substrings of the captured log; log_lacks
  // entries are searched as written, so they must not contain "$ROOT".
  std::vector<std::string> log_has, log_lacks;
};

// Replaces "$ROOT" by root; the path that follows it (to a space, quote or
// comma) takes the separators of the scan's rules, as the scanner's joins do.
std::string Expand(std::string s, const std::string& root, const platform::path::Rules& rules) {
  // Example under Windows rules with root "C:\pkg": "$ROOT/Game.sh" has no stop character, so the
  // whole "/Game.sh" goes through FromSlash and the text becomes "C:\pkg\Game.sh".
  for (size_t pos; (pos = s.find("$ROOT")) != std::string::npos;) {
    // The offset of 5 skips the "$ROOT" token itself. A trailing colon, as in "open
    // $ROOT/Other.sh: ...", stays inside the converted part, which FromSlash leaves unchanged.
    size_t end = s.find_first_of(" \",", pos + 5);
    if (end == std::string::npos) end = s.size();
    s.replace(pos, end - pos, root + rules.FromSlash(s.substr(pos + 5, end - pos - 5)));
  }
  return s;
}

// real_dir is where setup writes and root is what the scanner is given; they differ only for the
// Windows table.
void RunCase(const Case& c, const std::string& real_dir, const std::string& root, const Env& env) {
  SCOPED_TRACE(c.name);
  c.setup(real_dir);
  // Capture starts after setup, so only lines logged by the scan itself are checked.
  platform::log::ScopedCapture log;
  const bool scan = c.op == "scan";
  const platform::Result<ScanResult> st = scan ? Scan(root, c.filter, env) : ScanFile(Expand(c.op, root, env.rules), env);
  if (!c.error.empty()) {
    ASSERT_FALSE(st);
    const std::string want = Expand(c.error, root, env.rules);
#ifdef _WIN32
    // The host's file system says "missing" in the system's own words.
    constexpr std::string_view kMissing = ": no such file or directory";
    // Only the host file system reports a missing path in the system's own words. The comparison
    // keeps the expected text up to and including ": " and checks the error kind instead. For
    // example, "open X: no such file or directory" is cut to "open X: ".
    if (env.fs == &platform::fs::Default() && want.ends_with(kMissing)) {
      EXPECT_TRUE(st.error().Message().starts_with(want.substr(0, want.size() - kMissing.size() + 2)))
          << st.error().Message();
      EXPECT_TRUE(platform::fs::IsNotExist(st.error()));
    } else {
      EXPECT_EQ(st.error().Message(), want);
    }
#else
    EXPECT_EQ(st.error().Message(), want);
#endif
  } else {
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->entry_point_path, Expand(c.entry_point, root, env.rules));
    EXPECT_EQ(st->source_folder, Expand(c.source_folder, root, env.rules));
    EXPECT_EQ(st->os_type, c.os_type);
    // Scan records its root in root_path; ScanFile leaves it empty.
    EXPECT_EQ(st->root_path, scan ? root : "");
  }
  for (const auto& line : c.log_has) EXPECT_NE(log.str().find(Expand(line, root, env.rules)), std::string::npos) << line << "\n" << log.str();
  for (const auto& line : c.log_lacks) EXPECT_EQ(log.str().find(line), std::string::npos) << line;
}

TEST(LinuxScanTest, Table) {
  // Returns a setup callback that captures the options by value, so each case keeps its own copy.
  auto pkg = [](testsupport::LinuxPackageOptions o = {}) {
    return [o](const std::string& dir) { MakeLinuxPackage(dir, o); };
  };
  const Case cases[] = {
      {"standard package", pkg(), "", "scan", "", "$ROOT/Game.sh", "$ROOT", "Linux",
       {"Preparing files\n", "Linux Script Found Checking contents of: $ROOT/Game.sh\n",
        "Binary exists in location: /Game/Binaries/Linux/Game\n"}},
      {"UE4 variable", pkg({.root_var = "UE4_PROJECT_ROOT"}), "", "scan", "", "$ROOT/Game.sh", "$ROOT", "Linux",
       {"Binary exists in location: /Game/Binaries/Linux/Game\n"}},
      {"filter Linux", pkg(), "Linux", "scan", "", "$ROOT/Game.sh", "$ROOT", "Linux"},
      {"line starting with a blank names the script folder",
       pkg({.program_line = " \"$UE_PROJECT_ROOT/Nowhere\" \"$@\""}), "", "scan", "", "$ROOT/Game.sh", "$ROOT",
       "Linux", {"Binary exists in location: \n"}},
      {"no $@ line", pkg({.without_program_line = true}), "", "scan",
       "unable to find the binary $ROOT/Game.sh at path "},
      {"program missing", pkg({.with_binary = false}), "", "scan",
       "unable to find the binary $ROOT/Game.sh at path /Game/Binaries/Linux/Game"},
      {"Win64 filter never looks at scripts", pkg(), "Win64", "scan",
       "No valid project entrypoint found within directory: $ROOT", "", "", "", {}, {"Linux Script Found"}},
      {"unknown filter allows nothing", pkg(), "Mac", "scan",
       "No valid project entrypoint found within directory: $ROOT"},
      {"package in a sub-folder",
       [](const std::string& dir) { MakeLinuxPackage(dir + "/LinuxNoEditor"); }, "", "scan", "",
       "$ROOT/LinuxNoEditor/Game.sh", "$ROOT/LinuxNoEditor", "Linux"},
      {".sh anywhere in a name counts",
       [](const std::string& dir) {
         // The expected error shows that A.sh.txt is taken as the candidate ahead of Game.sh, and
         // its failed check ends the scan with no fallback to Game.sh.
         MakeLinuxPackage(dir);
         WriteFile(dir + "/A.sh.txt", "notes\n");
       },
       "", "scan", "unable to find the binary $ROOT/A.sh.txt at path "},
      {"script and executable side by side: only the Linux check runs",
       [](const std::string& dir) {
         // With both kinds in one folder, the ".sh" candidate wins and the Windows check never
         // logs.
         MakeLinuxPackage(dir);
         MakeWindowsPackage(dir);
       },
       "", "scan", "", "$ROOT/Game.sh", "$ROOT", "Linux", {}, {"Windows project detected"}},
      {"later matching lines repeat the check",
       pkg({.program_line = "\"$UE_PROJECT_ROOT/Game/Binaries/Linux/Game\" Game \"$@\"\n"
                            "\"$UE_PROJECT_ROOT/Missing\" \"$@\"\n"
                            "$UE_PROJECT_ROOT/Game \"$@\""}),
       "", "scan", "", "$ROOT/Game.sh", "$ROOT", "Linux", {"Binary exists in location: /Game\n"}},
      {"CRLF line ends",
       [](const std::string& dir) {
         // Game.sh is first written without a program line, then replaced by a CRLF script.
         // Success shows the trailing "\r" does not stop the "$@" line from matching.
         MakeLinuxPackage(dir, {.without_program_line = true});
         WriteFile(dir + "/Game.sh", "#!/bin/sh\r\n\"$UE_PROJECT_ROOT/Game/Binaries/Linux/Game\" Game \"$@\"\r\n");
       },
       "", "scan", "", "$ROOT/Game.sh", "$ROOT", "Linux"},
      {"line too long",
       [](const std::string& dir) {
         // A 70000-character line is longer than the 64 KiB limit, so reading the script fails
         // even though a valid line follows it.
         MakeLinuxPackage(dir);
         WriteFile(dir + "/Game.sh", "#!/bin/sh\n" + std::string(70000, 'x') + "\n\"$UE_PROJECT_ROOT/Game\" \"$@\"\n");
       },
       "", "scan", "token too long"},
      {"longest allowed line",
       [](const std::string& dir) {
         // The program line is 28 characters; adding 65507 x's gives 65535 characters, or 65536
         // with the newline, and this is still accepted.
         MakeLinuxPackage(dir);
         WriteFile(dir + "/Game.sh", "\"$UE_PROJECT_ROOT/Game\" \"$@\"" + std::string(65536 - 29, 'x') + "\n");
       },
       "", "scan", "", "$ROOT/Game.sh", "$ROOT", "Linux"},
      {"specific script", pkg(), "", "$ROOT/Game.sh", "", "$ROOT/Game.sh", "$ROOT", "Linux"},
      {"specific file of neither kind", pkg(), "", "$ROOT/Manifest_NonUFSFiles.txt",
       "Unable to detect OS based on supplied file: $ROOT/Manifest_NonUFSFiles.txt"},
      {"specific script missing", pkg(), "", "$ROOT/Other.sh", "open $ROOT/Other.sh: no such file or directory"},
      {"specific script whose program is missing is taken as named", pkg({.with_binary = false}), "",
       "$ROOT/Game.sh", "", "$ROOT/Game.sh", "", ""},
  };
  // Each case gets its own temporary folder, which serves as both the real directory and the
  // scanned root.
  for (const auto& c : cases) {
    TempDir dir;
    RunCase(c, dir.path(), dir.path(), Env{});
  }
}

TEST(WindowsScanTest, TableUnderWindowsRules) {
  auto pkg = [](testsupport::WindowsPackageOptions o = {}) {
    // The package goes under <temp>/pkg, which the fake drive file system presents as C:\pkg.
    return [o](const std::string& dir) { MakeWindowsPackage(dir + "/pkg", o); };
  };
  const Case cases[] = {
      {"standard package", pkg(), "", "scan", "", "Game\\Binaries\\Win64\\Game-Cmd.exe", "C:\\pkg", "Win64",
       {"Windows project detected\n"}, {kWarning}},
      {"no console executable", pkg({.with_cmd_exe = false}), "", "scan", "", "Game\\Binaries\\Win64\\Game.exe",
       "C:\\pkg", "Win64", {kWarning}},
      {"engine executables come first", pkg({.engine_exes = {"UnrealCEFSubProcess.exe"}}), "", "scan", "",
       "Engine\\Binaries\\Win64\\UnrealCEFSubProcess.exe", "C:\\pkg", "Win64", {kWarning}},
      {"no executables under Binaries",
       pkg({.with_game_exe = false, .with_cmd_exe = false}), "", "scan",
       "unable to locate binaries with a -Cmd.exe or .exe suffix in location: C:\\pkg\\Binaries\\Win64"},
      {"suffix match is exact",
       [](const std::string& dir) {
         // Only Game.EXE and Game.exe.config are present; neither ends in a lowercase ".exe", so
         // no executable is chosen.
         MakeWindowsPackage(dir + "/pkg", {.with_game_exe = false, .with_cmd_exe = false});
         WriteFile(dir + "/pkg/Game/Binaries/Win64/Game.EXE", "");
         WriteFile(dir + "/pkg/Game/Binaries/Win64/Game.exe.config", "");
       },
       "", "scan",
       "unable to locate binaries with a -Cmd.exe or .exe suffix in location: C:\\pkg\\Binaries\\Win64"},
      {"chosen executable is a folder",
       [](const std::string& dir) {
         // A folder named Game-Cmd.exe is picked by its suffix, and the later file check rejects
         // it.
         MakeWindowsPackage(dir + "/pkg", {.with_cmd_exe = false});
         std::filesystem::create_directories(dir + "/pkg/Game/Binaries/Win64/Game-Cmd.exe");
       },
       "", "scan", "entry point path  is a directory not a file"},
      {"pattern characters in a folder name",
       [](const std::string& dir) {
         // The "[" in a folder name reaches a pattern match, and that match's syntax error ends
         // the scan.
         MakeWindowsPackage(dir + "/pkg");
         std::filesystem::create_directories(dir + "/pkg/A[");
       },
       "", "scan", "syntax error in pattern"},
      {"Linux filter never looks at executables", pkg(), "Linux", "scan",
       "No valid project entrypoint found within directory: C:\\pkg", "", "", "", {}, {"Windows project detected"}},
      {"package in a sub-folder",
       [](const std::string& dir) { MakeWindowsPackage(dir + "/pkg/WindowsNoEditor"); }, "", "scan", "",
       "Game\\Binaries\\Win64\\Game-Cmd.exe", "C:\\pkg\\WindowsNoEditor", "Win64"},
      {"specific executable", pkg(), "", "C:\\pkg\\Game.exe", "", "Game\\Binaries\\Win64\\Game-Cmd.exe", "C:\\pkg",
       "Win64"},
      {"specific file mixed separators", pkg(), "", "C:/pkg\\Game.exe", "", "Game\\Binaries\\Win64\\Game-Cmd.exe",
       "C:\\pkg", "Win64"},
      {".sh is tested first", pkg(), "", "C:\\pkg\\Game.exe.sh",
       "open C:\\pkg\\Game.exe.sh: no such file or directory", "", "", "",
       {"Linux Script Found Checking contents of: C:\\pkg\\Game.exe.sh\n"}},
      {"folder of the executable missing", pkg(), "", "C:\\nowhere\\Game.exe",
       "open C:\\nowhere: no such file or directory"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // A fresh fake drive over each temporary folder keeps cases from seeing each other's packages.
    testsupport::WindowsDriveFileSystem fs(dir.path());
    RunCase(c, dir.path(), "C:\\pkg", Env{.fs = &fs, .rules = platform::path::Windows()});
  }
}

TEST(WindowsScanTest, HostRulesGiveHostSeparators) {
  TempDir dir;
  MakeWindowsPackage(dir.path());
  // Host rules with the default file system: the entry point path is built with host separators.
  auto s = Scan(dir.path(), "", {.rules = platform::path::Host()});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->entry_point_path, platform::path::Host().FromSlash("Game/Binaries/Win64/Game-Cmd.exe"));
  EXPECT_EQ(s->source_folder, dir.path());
}

// A file system whose listing of one folder fails (for the walk and the check alike).
class FailingListFs : public platform::fs::FileSystemWrapper {
 public:
  // Wraps the default file system and fails only the listing of the one path given here.
  explicit FailingListFs(std::string bad) : FileSystemWrapper(platform::fs::Default()), bad_(std::move(bad)) {}
  platform::Result<std::vector<std::string>> ReadDirNames(std::string_view p) override {
    // The error reads as a failed open with EACCES, whose message ends in ": permission denied".
    if (p == bad_) return platform::Unexpected(platform::fs::ErrnoPathError("open", std::string(p), EACCES));
    return FileSystemWrapper::ReadDirNames(p);
  }

 private:
  std::string bad_;
};

TEST(ScanTest, ListingFailureStopsTheSearch) {
  TempDir dir;
  // "a" is listed before "b", so the walk meets the unreadable folder before it reaches the Linux
  // package in "b".
  MakeLinuxPackage(dir.Join("b"));
  std::filesystem::create_directories(dir.Join("a"));
  FailingListFs fs(dir.Join("a"));
  auto st = Scan(dir.path(), "", {.fs = &fs});
  ASSERT_FALSE(st);
  // The listing failure ends the scan instead of being passed over.
  EXPECT_EQ(st.error().Message(),
            "Unable to get a list of files from the directory: open " + (dir.Join("a")) + ": permission denied");
}

TEST(DoesItemExistTest, FirstSubstringMatch) {
  std::vector<std::string> entries = {"Engine", "Game.exe.config", "Game.exe", "run.sh"};
  // Substring matching in list order means "Game.exe.config" is returned before "Game.exe".
  EXPECT_EQ(DoesItemExist(".exe", entries), "Game.exe.config");
  EXPECT_EQ(DoesItemExist(".sh", entries), "run.sh");
  // Matching is case-sensitive, and an empty list yields no match.
  EXPECT_EQ(DoesItemExist(".SH", entries), std::nullopt);
  EXPECT_EQ(DoesItemExist(".sh", {}), std::nullopt);
}

}  // namespace
}  // namespace uescanner
