// The help command, shell completion scripts and the completion entry point
// that the scripts call.
#pragma once

#include <string>
#include <vector>

#include "cmd/command.h"

namespace cmd {

// Adds "help [command]": prints the help page of the command named by its
// arguments, or of the root.
void AddHelpCommand(Command& root);

// Adds "completion bash|zsh|fish|powershell", which writes a completion
// script to standard output, and the hidden entry point "__complete" that
// the scripts run: "podwright __complete WORD... PARTIAL" prints one
// candidate a line (a tab may follow with a description) and then
// ":DIRECTIVE", whose bit kNoFileCompletion tells the script not to offer
// file names when no candidate fits.
void AddCompletionCommands(Command& root);

inline constexpr int kNoFileCompletion = 4;

struct Completions {
  std::vector<std::string> candidates;  // "name" or "name\tdescription"
  int directive = 0;
};

// The completions of the last word of `words` (the command line after the
// program name; the last word is the one being completed, maybe empty).
Completions Complete(Command& root, const std::vector<std::string>& words);

// The script for a shell ("bash", "zsh", "fish", "powershell"), or "".
std::string CompletionScript(const std::string& shell, const std::string& program);

}  // namespace cmd
