// The program's command line: the command tree, its start-up defaults and
// the error exit.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cmd/command.h"
#include "platform/error.h"
#include "platform/path/path.h"

namespace cmd {

inline constexpr std::string_view kVersion = "v1.0.0";

// With no error, does nothing. Otherwise writes "Error: ", the message and a
// line feed to standard error and ends the process with status 1 at once
// (no cleanup runs; standard streams are flushed).
void CheckErr(const platform::Error& err);

// Runs the command line over argv[1..argc) and returns on success; every
// failure ends the process through CheckErr.
void Execute(int argc, char** argv);

// The defaults of create's --package and --temp-folder for a working
// directory. --package is wd and "project" joined with a forward slash and
// cleaned under slash-only rules (backslashes stay: C:\work gives
// C:\work/project). --temp-folder is wd and ".temp" joined the same way;
// under Windows rules every forward slash then becomes a backslash
// (C:\work\.temp), under Unix rules it is left as is.
struct StartupDefaults {
  std::string package;
  std::string temp_folder;
};
StartupDefaults DefaultsFor(std::string_view wd, const platform::path::Rules& rules);

// The whole tree: root, auth, create, version, help, completion, the hidden
// completion entry point and the hidden "__manpage" (the manual page, see
// cmd/manpage.h), with every flag. create's working-directory
// defaults are empty until set with Command::SetDefault.
std::unique_ptr<Command> NewRootCommand();

// The root's long description: the banner.
std::string_view Banner();

// The text the desktop shell refusal writes on Windows.
inline constexpr std::string_view kDesktopRefusal =
    "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n";
// Reports whether a parent process executable name is the desktop shell
// (exactly "explorer.exe").
bool IsDesktopShell(std::string_view parent_executable);

}  // namespace cmd
