// Small synthetic packaged projects for tests, shaped like the engine's
// packaging output, and a file system that serves a real folder under
// Windows paths.
//
// Linux package (in `dir`):
//   Game.sh                          launch script (mode 0755)
//   Game/Binaries/Linux/Game         the program (mode 0755)
//   Game/Content/Paks/Game.pak, Engine/Content/Misc/a.uasset, Manifest_NonUFSFiles.txt
// Windows package (in `dir`):
//   Game.exe                         the launcher
//   Game/Binaries/Win64/Game.exe, Game/Binaries/Win64/Game-Cmd.exe
//   Engine/Binaries/ThirdParty/Ogg/Win64/libogg_64.dll
//   Game/Content/Paks/Game.pak, Manifest_NonUFSFiles.txt
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/fs.h"

namespace testsupport {

struct LinuxPackageOptions {
  std::string name = "Game";
  // The variable the script sets and uses: "UE_PROJECT_ROOT" or "UE4_PROJECT_ROOT".
  std::string root_var = "UE_PROJECT_ROOT";
  // Write Game/Binaries/Linux/Game.
  bool with_binary = true;
  // Replaces the program line ("$UE_PROJECT_ROOT/Game/Binaries/Linux/Game" Game "$@").
  std::string program_line;
  // Leave out the program line altogether.
  bool without_program_line = false;
  // Write content files besides the script and the program.
  bool with_content = true;
};

// Writes a Linux package into dir (created when missing); returns the
// launch script's path.
std::string MakeLinuxPackage(const std::string& dir, const LinuxPackageOptions& options = {});

struct WindowsPackageOptions {
  std::string name = "Game";
  bool with_launcher = true;  // Game.exe at the top
  bool with_game_exe = true;  // Game/Binaries/Win64/Game.exe
  bool with_cmd_exe = true;   // Game/Binaries/Win64/Game-Cmd.exe
  // Executables placed in Engine/Binaries/Win64 (none by default).
  std::vector<std::string> engine_exes;
  bool with_content = true;
};

// Writes a Windows package into dir (created when missing); returns the
// launcher's path (dir + "/Game.exe").
std::string MakeWindowsPackage(const std::string& dir, const WindowsPackageOptions& options = {});

// Serves a real folder under Windows paths: "C:\x\y" (or "C:/x/y") is the
// real path root + "/x/y". Paths without the drive are refused as not
// existing. Lets Windows-rules code run over real files on a Linux host.
class WindowsDriveFileSystem final : public platform::fs::FileSystemWrapper {
 public:
  explicit WindowsDriveFileSystem(std::string root, char drive = 'C');

  // The real path for a Windows path, or "" when it is not on the drive.
  std::string Real(std::string_view windows_path) const;

  platform::Result<platform::fs::FileInfo> Stat(std::string_view p) override;
  platform::Result<platform::fs::FileInfo> Lstat(std::string_view p) override;
  platform::Result<std::vector<std::string>> ReadDirNames(std::string_view p) override;
  platform::Result<std::unique_ptr<platform::fs::File>> OpenFile(std::string_view p, int flags,
                                                                 uint32_t perm) override;
  platform::Status MkdirAll(std::string_view p, uint32_t perm) override;

 private:
  platform::Error Refuse(std::string_view op, std::string_view p) const;
  std::string root_;
  char drive_;
};

}  // namespace testsupport
