// The host-independent part of running programs on Windows: the search of
// PATH with PATHEXT, and the command line that the child's runtime splits
// back into its arguments. Built and tested on every host.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::process::internal {

// Finds name by the Windows rules: search_path holds directories separated
// by ';' (an entry may be in double quotes), pathext the extensions to try
// (";"-separated, ".COM;.EXE;.BAT;.CMD" when empty). In each directory in
// turn, name itself is tried when it already ends with one of the
// extensions, then name with each extension appended. Only absolute
// directories ("C:\dir", "\\host\share\dir") are searched: Windows would
// otherwise try the current directory first, and empty, relative or
// drive-relative ("C:dir") entries name the current directory or lie below
// it. is_file tells whether a path names an existing file (not a folder).
// A name with a directory part or a drive ("a\b", "a/b", "C:b") is refused.
Result<std::string> LookPathWindows(std::string_view name, std::string_view search_path, std::string_view pathext,
                                    const std::function<bool(const std::string&)>& is_file);

// Quotes one argument so that the Microsoft C runtime's parsing of the
// command line (CommandLineToArgvW) gives it back unchanged.
std::string QuoteArgWindows(std::string_view arg);

// The command line for CreateProcess: the program path and the arguments,
// each quoted.
std::string CommandLineWindows(std::string_view program, const std::vector<std::string>& args);

// Whether a path names a batch file (".bat", ".cmd", in any case), which
// runs under cmd.exe and needs its own checks.
bool IsBatchFileWindows(std::string_view path);

// The command line for running a batch file through
// "cmd.exe /d /e:on /v:off /s /c". cmd.exe has no quoting that holds for
// every text ("%" expands even in quotes), so only paths without '"' and
// '%' and arguments made of letters, digits and "-_.:/@+" are passed;
// anything else is refused rather than risk running a command.
Result<std::string> BatchCommandLineWindows(std::string_view path, const std::vector<std::string>& args);

}  // namespace platform::process::internal
