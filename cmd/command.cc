/*
 * Selects a sub-command from the argument list, parses that command's flags and runs its handler,
 * and builds the help, usage and error text users see. ExecuteArgs drives one pass. Find walks
 * down from the root, using StripFlags to skip flags and their values. ParseFlags then fills the
 * chosen command's Flag values and positional args_, and help, required-flag checks and the
 * handler follow. Each Command owns its children and flags. Parse state lives in the Flag entries
 * and args_, and only args_ is cleared by a later parse.
 */
#include "cmd/command.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/text/text.h"

namespace cmd {

using platform::Error;
using platform::Ok;
using platform::Result;
using platform::Status;
using platform::Unexpected;

namespace {

// Minimum width of the name column in the "Available Commands" list; UsageText widens it to the
// longest child name.
constexpr size_t kMinNamePadding = 11;


// The words of args that are not flags or flag values, as the command c
// would read them; used to find sub-commands before the flags are parsed.
std::vector<std::string> StripFlags(const std::vector<std::string>& args, const Command& c) {
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Words after "--" never select a sub-command.
    if (s == "--") break;
    bool takes_value = false;
    if (s.starts_with("--") && s.find('=') == std::string::npos) {
      const Flag* f = c.FindFlag(std::string_view(s).substr(2));
      // An unknown long flag is treated like a text flag and skips the next word, so in "--tag
      // create version" the word "create" is passed over as a value.
      takes_value = !(f && f->kind == FlagKind::kSwitch);
    } else if (s.starts_with("-") && s.find('=') == std::string::npos && s.size() == 2) {
      const Flag* f = c.FindShorthand(s[1]);
      takes_value = !(f && f->kind == FlagKind::kSwitch);
    } else if (!s.empty() && s[0] != '-') {
      words.push_back(s);
      continue;
    }
    // Other shapes, such as "--name=value", a group like "-vq", a lone "-" or an empty string, are
    // neither words nor followed by a value.
    if (takes_value) {
      // A value-taking flag at the very end has nothing to skip, so the scan stops.
      if (i + 1 >= args.size()) break;
      ++i;
    }
  }
  return words;
}

// Removes only the first element equal to x, so flags on either side stay in place;
// {"-t","x","create"} minus "create" gives {"-t","x"}.
std::vector<std::string> ArgsMinusFirst(const std::vector<std::string>& args, std::string_view x) {
  std::vector<std::string> out = args;
  auto it = std::find(out.begin(), out.end(), x);
  if (it != out.end()) out.erase(it);
  return out;
}

}  // namespace

// Only these twelve exact spellings match, case included, so "tRUE", "yes" and " true" fail with
// an error quoting the input.
Result<bool> ParseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (s == t) return true;
  for (auto f : kFalse)
    if (s == f) return false;
  return Unexpected(platform::Errorf("parsing {}: invalid syntax", platform::text::Quote(s)));
}

// Edit distance kept in two rows: prev is row i-1, cur is row i, and each cell takes the cheapest
// of deletion, insertion or substitution, which is free when the lowercased characters match;
// "kitten" against "sitting" gives 3.
size_t Levenshtein(std::string_view a_in, std::string_view b_in) {
  std::string a = platform::text::ToLower(a_in), b = platform::text::ToLower(b_in);
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    // After the swap prev holds the finished row, which is why the result is read from prev; for
    // an empty a the loop never runs and the result is b's length.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

Command::Command(std::string name, std::string short_desc, std::string long_desc, RunFunc run)
    : name_(std::move(name)), short_(std::move(short_desc)), long_(std::move(long_desc)), run_(std::move(run)) {
  // Every command gets a "help" switch with shorthand 'h', so flags_ always holds at least one
  // entry.
  EnsureHelpFlag();
}

void Command::EnsureHelpFlag() {
  if (FindFlag("help")) return;
  AddSwitchFlag("help", 'h', "help for " + name_);
}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // Find's root-only check and CommandPath rely on this back link; the returned reference stays
  // valid as the vector grows because the child sits behind a unique_ptr.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

void Command::AddTextFlag(std::string name, char shorthand, std::string default_value, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.kind = FlagKind::kText;
  // The default is copied before it is moved into value; in the other order default_value would be
  // copied from a moved-from string.
  f.default_value = default_value;
  f.value = std::move(default_value);
  f.usage = std::move(usage);
  // flags_ is a vector, so adding a flag can invalidate Flag pointers taken earlier from FindFlag
  // or Flags.
  flags_.push_back(std::move(f));
}

void Command::AddSwitchFlag(std::string name, char shorthand, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.kind = FlagKind::kSwitch;
  // Switches hold the text "false", the form GetBool parses and SetFlag writes back.
  f.default_value = "false";
  f.value = "false";
  f.usage = std::move(usage);
  flags_.push_back(std::move(f));
}

void Command::MarkRequired(std::string_view name) {
  // An unknown name is ignored.
  if (Flag* f = MutableFlag(name)) f->required = true;
}

void Command::SetDefault(std::string_view name, std::string value) {
  if (Flag* f = MutableFlag(name)) {
    f->default_value = value;
    // A value already given on the command line is kept; only the default shown in help changes.
    if (!f->changed) f->value = std::move(value);
  }
}

Flag* Command::MutableFlag(std::string_view name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

Flag* Command::MutableShorthand(char c) {
  for (auto& f : flags_)
    if (f.shorthand != 0 && f.shorthand == c) return &f;
  return nullptr;
}

// Reuses the mutable lookup but hands back a const pointer, so callers cannot change parse state
// through it.
const Flag* Command::FindFlag(std::string_view name) const { return const_cast<Command*>(this)->MutableFlag(name); }
const Flag* Command::FindShorthand(char c) const { return const_cast<Command*>(this)->MutableShorthand(c); }

std::string Command::GetString(std::string_view name) const {
  const Flag* f = FindFlag(name);
  // A missing flag and an empty value both give "", so Changed or FindFlag tells them apart.
  return f ? f->value : std::string();
}

Result<bool> Command::GetBool(std::string_view name) const {
  const Flag* f = FindFlag(name);
  if (!f) return Unexpected(platform::Errorf("flag accessed but not defined: {}", name));
  if (f->kind != FlagKind::kSwitch) {
    return Unexpected(platform::Errorf("trying to get bool value of flag of type string"));
  }
  return ParseBool(f->value);
}

bool Command::Changed(std::string_view name) const {
  const Flag* f = FindFlag(name);
  // True after any assignment, even one equal to the default, such as "--insecure=false".
  return f && f->changed;
}

std::string Command::CommandPath() const { return parent_ ? parent_->CommandPath() + " " + name_ : name_; }

std::vector<const Command*> Command::Commands() const {
  std::vector<const Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  // Sorted by name, independent of the order of AddCommand calls.
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->name_ < b->name_; });
  return out;
}

std::vector<const Flag*> Command::Flags() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_) out.push_back(&f);
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : children_)
    if (c->name_ == name) return c.get();
  return nullptr;
}

bool Command::IsAvailable() const {
  if (hidden_) return false;
  // A child named "help" is never offered, though UsageText still lists it.
  if (parent_ && name_ == "help") return false;
  if (Runnable()) return true;
  // Without a handler a command counts only through an available descendant, so a group whose
  // children are all hidden is left out.
  for (const auto& c : children_)
    if (c->IsAvailable()) return true;
  return false;
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + name_ : name_;
  if (!use_args_.empty()) line += " " + use_args_;
  // flags_ always holds the help flag, so " [flags]" is always appended.
  if (!flags_.empty()) line += " [flags]";
  return line;
}

std::string Command::FlagUsages() const {
  struct Line {
    std::string left, right;
  };
  std::vector<Line> lines;
  size_t maxlen = 0;
  for (const Flag* f : Flags()) {
    Line l;
    // Both forms put "--" at column 6 so long names line up, as in "  -p, --package" and "
    // --insecure".
    l.left = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name) : fmt::format("      --{}", f->name);
    if (f->kind == FlagKind::kText) l.left += " string";
    maxlen = std::max(maxlen, l.left.size());
    l.right = f->usage;
    // Defaults are shown as typed (not escaped), so that a Windows path
    // reads as the user would write it.
    if (f->kind == FlagKind::kText && !f->default_value.empty()) l.right += " (default \"" + f->default_value + "\")";
    lines.push_back(std::move(l));
  }
  std::string out;
  for (const auto& l : lines) {
    // Right column starts at maxlen plus 3; with "  -p, --package string" (22 chars) as the
    // widest, "  -h, --help" (12 chars) gets 13 spaces.
    out += l.left + std::string(maxlen - l.left.size() + 3, ' ');
    // Continuation lines of a multi-line help text line up under the first.
    std::string indent = "\n" + std::string(maxlen + 3, ' ');
    for (char c : l.right) {
      if (c == '\n') {
        out += indent;
      } else {
        out.push_back(c);
      }
    }
    out.push_back('\n');
  }
  return out;
}

std::string Command::UsageText() const {
  bool has_sub = false;
  // Hidden children widen the column too, though they are not listed.
  size_t pad = kMinNamePadding;
  for (const auto& c : children_) {
    has_sub = has_sub || c->IsAvailable();
    pad = std::max(pad, c->name_.size());
  }
  std::string s = "Usage:";
  if (Runnable()) s += "\n  " + UseLine();
  if (has_sub) s += "\n  " + CommandPath() + " [command]";
  if (has_sub) {
    s += "\n\nAvailable Commands:";
    for (const Command* c : Commands()) {
      if (!c->IsAvailable() && c->name_ != "help") continue;
      // min keeps the subtraction from wrapping; "create" gets 5 spaces plus the separating blank,
      // so descriptions start in one column.
      s += "\n  " + c->name_ + std::string(pad - std::min(pad, c->name_.size()), ' ') + " " + c->short_;
    }
  }
  // Trimming drops FlagUsages' final line feed because the text after it adds its own.
  if (!flags_.empty()) s += "\n\nFlags:\n" + std::string(platform::text::TrimRightSpace(FlagUsages()));
  if (has_sub) s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  s += "\n";
  return s;
}

std::string Command::HelpText() const {
  std::string s;
  const std::string& desc = long_.empty() ? short_ : long_;
  if (!desc.empty()) s += std::string(platform::text::TrimRightSpace(desc)) + "\n\n";
  // A command with neither handler nor children prints only its description.
  if (Runnable() || !children_.empty()) s += UsageText();
  return s;
}

std::string Command::Suggestions(std::string_view typed) const {
  std::string out;
  for (const Command* c : Commands()) {
    if (!c->IsAvailable()) continue;
    // A name qualifies within 2 edits or as a case-insensitive prefix match: "creat" is one edit
    // from "create", and "c" is a prefix of "completion" and "create".
    bool near = Levenshtein(typed, c->name_) <= 2;
    bool prefix = platform::text::ToLower(c->name_).starts_with(platform::text::ToLower(typed));
    if (near || prefix) out += "\t" + c->name_ + "\n";
  }
  // Empty when nothing matches, so the error message then ends after the command path.
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

Result<std::pair<Command*, std::vector<std::string>>> Command::Find(const std::vector<std::string>& args) {
  Command* c = this;
  std::vector<std::string> rest = args;
  while (true) {
    // Flags are judged by the command reached so far, so whether a flag consumes the next word
    // depends on that command's table.
    std::vector<std::string> words = StripFlags(rest, *c);
    if (words.empty()) break;
    Command* next = c->FindChild(words[0]);
    // The first word that is not a child ends the descent and stays in rest.
    if (!next) break;
    rest = ArgsMinusFirst(rest, words[0]);
    c = next;
  }
  // The root takes no positional arguments: a leftover word is a mistyped
  // command. Sub-commands accept and ignore them.
  if (!c->parent_ && !c->children_.empty() && !c->disable_flag_parsing_) {
    std::vector<std::string> words = StripFlags(rest, *c);
    if (!words.empty()) {
      return Unexpected(platform::Errorf("unknown command {} for {}{}", platform::text::Quote(words[0]),
                                         platform::text::Quote(c->CommandPath()), c->Suggestions(words[0])));
    }
  }
  // rest still holds flags and any "--"; ParseFlags of the found command handles them.
  return std::make_pair(c, std::move(rest));
}

Status Command::SetFlag(Flag& flag, std::string_view value) {
  if (flag.kind == FlagKind::kSwitch) {
    auto b = ParseBool(value);
    if (!b) {
      std::string flag_name =
          flag.shorthand ? fmt::format("-{}, --{}", flag.shorthand, flag.name) : fmt::format("--{}", flag.name);
      return Unexpected(platform::Errorf("invalid argument {} for {} flag: {}", platform::text::Quote(value),
                                         platform::text::Quote(flag_name), b.error().Message()));
    }
    // Stored as "true" or "false" whatever spelling was given, so "T" becomes "true".
    flag.value = *b ? "true" : "false";
  } else {
    flag.value = std::string(value);
  }
  // Marked as given even when the value equals the default.
  flag.changed = true;
  return Ok();
}

Status Command::ParseLong(std::string_view s, std::vector<std::string>::const_iterator& it,
                          std::vector<std::string>::const_iterator end) {
  std::string_view name = s.substr(2);
  // Rejects "---x" and "--=x"; a bare "--" never arrives because ParseFlags handles it.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Unexpected(platform::Errorf("bad flag syntax: {}", s));
  }
  size_t eq = name.find('=');
  std::string_view flag_name = name.substr(0, eq);
  Flag* flag = MutableFlag(flag_name);
  if (!flag) {
    if (flag_name == "help") return Unexpected(ErrHelp);
    return Unexpected(platform::Errorf("unknown flag: --{}", flag_name));
  }
  std::string_view value;
  if (eq != std::string_view::npos) {
    // Everything after the first '=' is the value, possibly empty: "--package=" sets "", and
    // "--tag=a=b" sets "a=b".
    value = name.substr(eq + 1);
  } else if (flag->kind == FlagKind::kSwitch) {
    // A switch without '=' never consumes the next argument, so "--insecure yes" leaves "yes"
    // positional.
    value = "true";
  } else if (it != end) {
    // A text flag takes the next argument whatever it looks like, so "--tag -v" sets "-v";
    // advancing it tells ParseFlags the value is used.
    value = *it++;
  } else {
    return Unexpected(platform::Errorf("flag needs an argument: {}", s));
  }
  return SetFlag(*flag, value);
}

Status Command::ParseShort(std::string_view s, std::vector<std::string>::const_iterator& it,
                           std::vector<std::string>::const_iterator end) {
  // group keeps the whole letter run for error messages while shorthands shrinks one letter at a
  // time.
  const std::string_view group = s.substr(1);
  std::string_view shorthands = group;
  while (!shorthands.empty()) {
    char c = shorthands[0];
    Flag* flag = MutableShorthand(c);
    if (!flag) {
      if (c == 'h') return Unexpected(ErrHelp);
      return Unexpected(platform::Errorf("unknown shorthand flag: {} in -{}",
                                         platform::text::Quote(std::string_view(&c, 1)), group));
    }
    std::string_view value;
    std::string_view next = shorthands.substr(1);
    // The rest of the group is the value only when '=' is the second character and something
    // follows, as in "-v=false".
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = shorthands.substr(2);  // -f=value
      next = {};
    } else if (flag->kind == FlagKind::kSwitch) {
      // A switch consumes just its letter and the loop moves on, so "-vq" sets both.
      value = "true";
    } else if (shorthands.size() > 1) {
      // A text flag inside a group takes the remaining characters: "-vpx" sets verbose and package
      // "x".
      value = shorthands.substr(1);  // -fvalue
      next = {};
    } else if (it != end) {
      // A text flag ending the group takes the next argument, as in "-vt val".
      value = *it++;  // -f value
    } else {
      return Unexpected(platform::Errorf("flag needs an argument: {} in -{}",
                                         platform::text::Quote(std::string_view(&c, 1)), group));
    }
    PW_TRY(SetFlag(*flag, value));
    shorthands = next;
  }
  return Ok();
}

Status Command::ParseFlags(const std::vector<std::string>& args) {
  // Only positional arguments are cleared; flag values and changed marks from an earlier parse
  // remain.
  args_.clear();
  if (disable_flag_parsing_) {
    args_ = args;
    return Ok();
  }
  auto it = args.cbegin();
  while (it != args.cend()) {
    const std::string& s = *it++;
    // Strings shorter than two characters, such as "-" or "", and anything not led by '-' are
    // positional.
    if (s.size() < 2 || s[0] != '-') {
      args_.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags
        // Everything after "--" is positional, even "--tag" or "-v"; the "--" itself is dropped.
        args_.insert(args_.end(), it, args.cend());
        break;
      }
      PW_TRY(ParseLong(s, it, args.cend()));
    } else {
      PW_TRY(ParseShort(s, it, args.cend()));
    }
  }
  return Ok();
}

Status Command::ValidateRequiredFlags() const {
  std::vector<std::string> missing;
  for (const Flag* f : Flags())
    if (f->required && !f->changed) missing.push_back(f->name);
  if (missing.empty()) return Ok();
  std::string names;
  // Joins names with quote-comma-quote so that, inside the outer quotes, missing "a" and "b" read:
  // required flag(s) "a", "b" not set.
  for (size_t i = 0; i < missing.size(); ++i) names += (i ? "\", \"" : "") + missing[i];
  return Unexpected(platform::Errorf("required flag(s) \"{}\" not set", names));
}

Status Command::ExecuteArgs(const std::vector<std::string>& args, platform::io::Writer& out,
                            platform::io::Writer& err) {
  // The streams are the user's terminal: a failed write there cannot be
  // reported anywhere else.
  auto found = Find(args);
  if (!found) {
    // A lookup failure prints the error and a pointer to the root's help, with no usage text.
    err.Write("Error: " + found.error().Message() + "\n").IgnoreError();
    err.Write("Run '" + CommandPath() + " --help' for usage.\n").IgnoreError();
    return Unexpected(found.error());
  }
  auto [c, rest] = std::move(*found);

  // Parse and validation failures print the error and the selected command's usage text, then
  // return the same error.
  auto fail = [&](const Error& e) -> Status {
    err.Write("Error: " + e.Message() + "\n").IgnoreError();
    err.Write(c->UsageText() + "\n").IgnoreError();
    return Unexpected(e);
  };
  if (auto parsed = c->ParseFlags(rest); !parsed) {
    // ErrHelp counts as success and sends the help page to out.
    if (parsed.error().SameAs(ErrHelp)) {
      out.Write(c->HelpText()).IgnoreError();
      return Ok();
    }
    return fail(parsed.error());
  }
  // With flag parsing off, help and required-flag checks are skipped, so "--help" reaches the
  // handler as a positional argument.
  if (!c->disable_flag_parsing_) {
    auto help = c->GetBool("help");
    // A command without a handler prints its help, so naming a group alone shows its help page.
    if ((help && *help) || !c->Runnable()) {
      out.Write(c->HelpText()).IgnoreError();
      return Ok();
    }
    if (auto req = c->ValidateRequiredFlags(); !req) return fail(req.error());
  }
  // The handler's error is returned without being printed here.
  return c->run_(*c);
}

}  // namespace cmd
