// The manual page, made from the command tree so that it says what the
// help pages say: the installed podwright.1 is the output of the hidden
// command "__manpage" (run at build time), never written by hand.
#pragma once

#include <string>
#include <string_view>

#include "cmd/command.h"

namespace cmd {

// The page of `root` in the man(7) macros: NAME (the program name and
// `summary`), SYNOPSIS, DESCRIPTION (summary and the command list of the
// help page), COMMANDS (every command the help pages list, depth first in
// the help's order: its usage lines, its description and its flags as the
// help shows them) and OPTIONS (the root's flags). Hidden commands are left
// out. `version` goes to the page footer. Every text is escaped, so that
// backslashes, quotes and lines that begin with a dot or an apostrophe
// reach the reader as written, and every '-' is a minus sign (flags and
// paths stay copyable).
std::string ManPage(const Command& root, std::string_view version, std::string_view summary);

}  // namespace cmd
