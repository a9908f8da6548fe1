/*
 * Lays out fake packaged-program directories for tests: a Linux launch script with an optional
 * binary and content, or a Windows launcher with optional executables. It also maps Windows drive
 * paths onto a host directory. WindowsDriveFileSystem turns each drive path into a host path with
 * Real, passes that path to the default file system, and reports failures under the path the
 * caller gave.
 */
#include "testsupport/packages/packages.h"

#include <filesystem>

#include "testsupport/common/common.h"

namespace testsupport {
namespace stdfs = std::filesystem;

std::string MakeLinuxPackage(const std::string& dir, const LinuxPackageOptions& o) {
  const std::string& n = o.name;
  std::string script = "#!/bin/sh\n";
  // The script resolves its own path and sets root_var to that path's directory, so later lines
  // address files relative to the script.
  script += "UE_TRUE_SCRIPT_NAME=$(echo \\\"$0\\\" | xargs readlink -f)\n";
  script += o.root_var + "=$(dirname \"$UE_TRUE_SCRIPT_NAME\")\n";
  script += "chmod +x \"$" + o.root_var + "/" + n + "/Binaries/Linux/" + n + "\"\n";
  // For name "Game" and root_var "R", the default line is "$R/Game/Binaries/Linux/Game" Game "$@";
  // program_line replaces it, and without_program_line drops it.
  if (!o.without_program_line) {
    script += o.program_line.empty()
                  ? "\"$" + o.root_var + "/" + n + "/Binaries/Linux/" + n + "\" " + n + " \"$@\" \n"
                  : o.program_line + "\n";
  }
  std::string script_path = dir + "/" + n + ".sh";
  WriteFile(script_path, script, 0755);
  if (o.with_binary) WriteFile(dir + "/" + n + "/Binaries/Linux/" + n, "\x7f" "ELF program", 0755);
  if (o.with_content) {
    WriteFile(dir + "/" + n + "/Content/Paks/" + n + ".pak", std::string(4096, 'p'));
    WriteFile(dir + "/Engine/Content/Misc/a.uasset", "asset");
    WriteFile(dir + "/Manifest_NonUFSFiles.txt", n + "/Content/Paks/" + n + ".pak\n");
  }
  return script_path;
}

std::string MakeWindowsPackage(const std::string& dir, const WindowsPackageOptions& o) {
  const std::string& n = o.name;
  stdfs::create_directories(dir);
  std::string launcher = dir + "/" + n + ".exe";
  if (o.with_launcher) WriteFile(launcher, "MZ launcher");
  std::string bin = dir + "/" + n + "/Binaries/Win64/";
  if (o.with_game_exe) WriteFile(bin + n + ".exe", "MZ game");
  if (o.with_cmd_exe) WriteFile(bin + n + "-Cmd.exe", "MZ console game");
  // The engine DLL is written regardless of the options.
  WriteFile(dir + "/Engine/Binaries/ThirdParty/Ogg/Win64/libogg_64.dll", "MZ dll");
  for (const auto& exe : o.engine_exes) WriteFile(dir + "/Engine/Binaries/Win64/" + exe, "MZ engine tool");
  if (o.with_content) {
    WriteFile(dir + "/" + n + "/Content/Paks/" + n + ".pak", std::string(4096, 'p'));
    WriteFile(dir + "/Manifest_NonUFSFiles.txt", n + "/Content/Paks/" + n + ".pak\n");
  }
  // The launcher path is returned even when with_launcher left it unwritten.
  return launcher;
}

WindowsDriveFileSystem::WindowsDriveFileSystem(std::string root, char drive)
    : FileSystemWrapper(platform::fs::Default()), root_(std::move(root)), drive_(drive) {}

std::string WindowsDriveFileSystem::Real(std::string_view p) const {
  // The drive letter matches in either case: OR with 0x20 lowercases ASCII letters, so "c:" and
  // "C:" both match drive 'C'.
  if (p.size() < 2 || p[1] != ':' || (p[0] | 0x20) != (drive_ | 0x20)) return "";
  std::string rest(p.substr(2));
  for (char& c : rest)
    if (c == '\\') c = '/';
  if (!rest.empty() && rest[0] != '/') return "";  // drive-relative paths are not served
  // With root "/tmp/r" and drive 'C', C:\Games\x becomes "/tmp/r/Games/x", while "C:Games" and
  // paths on other drives give "".
  return root_ + rest;
}

platform::Error WindowsDriveFileSystem::Refuse(std::string_view op, std::string_view p) const {
  // ENOENT makes refused paths look like missing files.
  return platform::fs::ErrnoPathError(std::string(op), std::string(p), ENOENT);
}

// Errors name the Windows path the caller used.
#define PW_MAPPED(op, call)                                                    \
  std::string real = Real(p);                                                  \
  if (real.empty()) return platform::Unexpected(Refuse(op, p));                \
  auto r = call;                                                               \
  if (!r) return platform::Unexpected(platform::fs::ErrnoPathError(            \
      op, std::string(p),                                                      \
      platform::As<platform::fs::SyscallError>(r.error())                      \
          ? platform::As<platform::fs::SyscallError>(r.error())->Errno()       \
          : EIO));                                                             \
  return r;

// Each method maps its path, refuses an unmapped one with ENOENT, and rewraps a failure under the
// caller's path, keeping the errno of a SyscallError and using EIO otherwise.
platform::Result<platform::fs::FileInfo> WindowsDriveFileSystem::Stat(std::string_view p) {
  PW_MAPPED("stat", target().Stat(real))
}
platform::Result<platform::fs::FileInfo> WindowsDriveFileSystem::Lstat(std::string_view p) {
  PW_MAPPED("lstat", target().Lstat(real))
}
platform::Result<std::vector<std::string>> WindowsDriveFileSystem::ReadDirNames(std::string_view p) {
  PW_MAPPED("open", target().ReadDirNames(real))
}
platform::Result<std::unique_ptr<platform::fs::File>> WindowsDriveFileSystem::OpenFile(std::string_view p, int flags,
                                                                                     uint32_t perm) {
  PW_MAPPED("open", target().OpenFile(real, flags, perm))
}
platform::Status WindowsDriveFileSystem::MkdirAll(std::string_view p, uint32_t perm) {
  PW_MAPPED("mkdir", target().MkdirAll(real, perm))
}

#undef PW_MAPPED

}  // namespace testsupport
