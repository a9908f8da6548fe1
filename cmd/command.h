// A small command tree with GNU-style flags: the parser behind the program's
// command line. The messages it prints are the ones users see, so they are
// written here rather than taken from a library.
//
// Parsing rules: the first argument that is not a flag (nor a flag's value)
// names the sub-command; flags may stand before or after it. Long flags take
// "--name=value" or "--name value"; short flags "-x value", "-xvalue" or
// "-x=value"; switches may be grouped ("-ab") and take an explicit
// "--name=true|false". "--" ends the flags. Arguments that are not flags are
// kept as positional arguments.
//
// Not safe for concurrent use: a tree is built, parsed and run on one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"

namespace cmd {

enum class FlagKind { kText, kSwitch };

struct Flag {
  std::string name;     // long name, without "--"
  char shorthand = 0;   // short letter, or 0 for none
  FlagKind kind = FlagKind::kText;
  std::string default_value;  // text; "false" for switches
  std::string usage;          // help text
  bool required = false;

  // Parse state.
  std::string value;     // the current value (the default until given)
  bool changed = false;  // given on the command line
};

class Command;

// A run handler. An error it returns ends the program through CheckErr
// (one "Error: " line on standard error, status 1), without usage text.
using RunFunc = std::function<platform::Status(const Command&)>;

class Command {
 public:
  // name: the word that selects the command; short_desc: the one-line
  // description of command lists; long_desc: the text on its own help page.
  Command(std::string name, std::string short_desc, std::string long_desc = "", RunFunc run = nullptr);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // ---- Building the tree.
  // Adds a sub-command and returns it (owned by this command).
  Command& AddCommand(std::unique_ptr<Command> child);
  void AddTextFlag(std::string name, char shorthand, std::string default_value, std::string usage);
  void AddSwitchFlag(std::string name, char shorthand, std::string usage);
  // REQUIRES: the flag exists.
  void MarkRequired(std::string_view name);
  // Replaces a text flag's default (and current value) before parsing.
  void SetDefault(std::string_view name, std::string value);
  void set_hidden(bool hidden) { hidden_ = hidden; }
  // Hands every argument to the handler as positional, flags included.
  void set_disable_flag_parsing(bool disable) { disable_flag_parsing_ = disable; }
  // The text after the name in the usage line ("[command]" for help).
  void set_use_args(std::string use_args) { use_args_ = std::move(use_args); }
  void set_run(RunFunc run) { run_ = std::move(run); }

  // ---- Reading flags (for run handlers), by long name.
  // The flag's value as text: the given value, else its default; empty for
  // a flag this command does not have.
  std::string GetString(std::string_view name) const;
  // A switch's value; an error when the command has no switch of that name.
  platform::Result<bool> GetBool(std::string_view name) const;
  // Whether the flag stood on the command line, whatever its value.
  bool Changed(std::string_view name) const;
  // The positional arguments left after parsing.
  const std::vector<std::string>& Args() const { return args_; }

  // ---- Introspection.
  const std::string& Name() const { return name_; }
  const std::string& Short() const { return short_; }
  const Command* Parent() const { return parent_; }
  // The names from the root down, separated by blanks ("podwright create").
  std::string CommandPath() const;
  bool Runnable() const { return static_cast<bool>(run_); }
  bool Hidden() const { return hidden_; }
  // Sub-commands in ascending order of name.
  std::vector<const Command*> Commands() const;
  // Flags in ascending order of long name (the help flag included).
  std::vector<const Flag*> Flags() const;
  const Flag* FindFlag(std::string_view name) const;
  const Flag* FindShorthand(char c) const;
  // The sub-command of that exact name, or nullptr.
  Command* FindChild(std::string_view name) const;

  // Listed in help and offered as a suggestion: not hidden, and runnable or
  // with listed sub-commands; the help command never.
  bool IsAvailable() const;

  // The help page: description, blank line, usage text.
  std::string HelpText() const;
  // "Usage:" and the rest of the usage text, ending in a line feed.
  std::string UsageText() const;

  // Finds the command that args select, starting at this one, and the
  // arguments left for it. An error for an unknown sub-command of the root.
  platform::Result<std::pair<Command*, std::vector<std::string>>> Find(const std::vector<std::string>& args);

  // Parses args into this command's flags and positional arguments.
  // Gives ErrHelp when help was asked for.
  platform::Status ParseFlags(const std::vector<std::string>& args);

  // Runs the tree from this (root) command over args (the process's
  // arguments without the program name): finds the command, parses its
  // flags, prints help to out when asked, tests required flags and runs the
  // handler. Parser failures are printed to err once, as users see them,
  // and returned; a handler's error is returned unprinted. The caller passes
  // the result to CheckErr.
  platform::Status ExecuteArgs(const std::vector<std::string>& args, platform::io::Writer& out,
                              platform::io::Writer& err);

 private:
  Flag* MutableFlag(std::string_view name);
  Flag* MutableShorthand(char c);
  void EnsureHelpFlag();
  platform::Status SetFlag(Flag& flag, std::string_view value);
  platform::Status ParseLong(std::string_view s, std::vector<std::string>::const_iterator& it,
                             std::vector<std::string>::const_iterator end);
  platform::Status ParseShort(std::string_view s, std::vector<std::string>::const_iterator& it,
                              std::vector<std::string>::const_iterator end);
  platform::Status ValidateRequiredFlags() const;
  std::string UseLine() const;
  std::string FlagUsages() const;
  std::string Suggestions(std::string_view typed) const;

  std::string name_, short_, long_;
  RunFunc run_;
  bool hidden_ = false;
  bool disable_flag_parsing_ = false;
  std::string use_args_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
};

// Given by ParseFlags when -h/--help asks for the help page.
inline constexpr platform::SentinelError ErrHelp{"help requested"};

// Parses a truth value: 1, t, T, TRUE, true, True, 0, f, F, FALSE, false,
// False.
platform::Result<bool> ParseBool(std::string_view s);

// Edit distance between a and b, ignoring ASCII case.
size_t Levenshtein(std::string_view a, std::string_view b);

}  // namespace cmd
