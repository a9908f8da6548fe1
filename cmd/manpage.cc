#include "cmd/manpage.h"

#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "platform/text/text.h"

namespace cmd {
namespace {

// Text for the formatter: a backslash is printed as one (\e), every '-' is a
// minus sign (\-) rather than a hyphen that could be typeset as U+2010, and a
// line that would begin with a control character ('.' or '\'') starts with
// the zero-width \& instead. Tabs become blanks.
std::string Escape(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = c == '\n';
    switch (c) {
      case '\\':
        out += "\\e";
        break;
      case '-':
        out += "\\-";
        break;
      case '\t':
        out.push_back(' ');
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// A macro argument in double quotes, which may not contain one itself.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : Escape(text)) {
    if (c == '"') {
      out += "\\(dq";
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// The commands a help page lists under a command: available ones, and help.
std::vector<const Command*> Listed(const Command& c) {
  std::vector<const Command*> out;
  for (const Command* sub : c.Commands()) {
    if (sub->IsAvailable() || sub->Name() == "help") out.push_back(sub);
  }
  return out;
}

// The lines under "Usage:" of the command's help ("podwright create [flags]").
std::vector<std::string> UsageLines(const Command& c) {
  std::vector<std::string> out;
  bool in_usage = false;
  const std::string usage = c.UsageText();
  for (std::string_view line : platform::text::Split(usage, "\n")) {
    if (line == "Usage:") {
      in_usage = true;
    } else if (in_usage && line.starts_with("  ")) {
      out.emplace_back(line.substr(2));
    } else if (in_usage) {
      break;
    }
  }
  return out;
}

// The description on the command's help page: the help text before its
// usage text.
std::string Description(const Command& c) {
  std::string help = c.HelpText();
  const std::string usage = c.UsageText();
  if (help.ends_with(usage)) help.resize(help.size() - usage.size());
  return std::string(platform::text::TrimSpace(help));
}

// A usage line with the command path in bold.
std::string UsageLine(const Command& c, std::string_view line) {
  const std::string path = c.CommandPath();
  if (!line.starts_with(path)) return Escape(line);
  return "\\fB" + Escape(path) + "\\fR" + Escape(line.substr(path.size()));
}

// Paragraphs of filled text separated by blank lines; lines that begin with
// a tab are examples, set as they are, indented.
void AppendText(std::string& out, std::string_view text) {
  bool paragraph = false, example = false;
  for (std::string_view line : platform::text::Split(text, "\n")) {
    line = platform::text::TrimRightSpace(line);
    if (line.empty()) {
      if (example) out += ".fi\n.RE\n";
      example = false;
      paragraph = false;
      continue;
    }
    const bool example_line = line.starts_with('\t');
    if (!example && (!paragraph || example_line)) out += ".PP\n";
    if (example_line && !example) out += ".RS 4\n.nf\n";
    if (!example_line && example) out += ".fi\n.RE\n";
    example = example_line;
    paragraph = true;
    out += Escape(example_line ? line.substr(1) : platform::text::TrimSpace(line)) + "\n";
  }
  if (example) out += ".fi\n.RE\n";
}

void AppendFlags(std::string& out, const Command& c) {
  for (const Flag* f : c.Flags()) {
    out += ".TP\n";
    if (f->shorthand) out += fmt::format("\\fB\\-{}\\fR, ", Escape(std::string(1, f->shorthand)));
    out += "\\fB\\-\\-" + Escape(f->name) + "\\fR";
    if (f->kind == FlagKind::kText) out += " \\fIstring\\fR";
    out += "\n";
    std::string usage = f->usage;
    if (f->kind == FlagKind::kText && !f->default_value.empty()) usage += " (default \"" + f->default_value + "\")";
    // Continuation lines of the help text stay lines.
    bool first = true;
    for (std::string_view line : platform::text::Split(usage, "\n")) {
      if (!first) out += ".br\n";
      first = false;
      out += Escape(platform::text::TrimSpace(line)) + "\n";
    }
  }
}

void AppendCommand(std::string& out, const Command& c) {
  out += ".SS " + Quoted(c.CommandPath()) + "\n.nf\n";
  for (const std::string& line : UsageLines(c)) out += UsageLine(c, line) + "\n";
  out += ".fi\n";
  AppendText(out, Description(c));
  AppendFlags(out, c);
  for (const Command* sub : Listed(c)) AppendCommand(out, *sub);
}

void AppendSynopsis(std::string& out, const Command& c) {
  if (c.Runnable() && c.Parent()) {
    std::vector<std::string> lines = UsageLines(c);
    if (!lines.empty()) out += UsageLine(c, lines.front()) + "\n";
  }
  for (const Command* sub : Listed(c)) AppendSynopsis(out, *sub);
}

}  // namespace

std::string ManPage(const Command& root, std::string_view version, std::string_view summary) {
  std::string title = root.Name();
  for (char& ch : title) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string out = fmt::format(".\\\" Made by \"{} __manpage\" from the command tree; do not edit.\n", root.Name());
  out += ".TH " + Quoted(title) + " 1 \"\" " + Quoted(root.Name() + " " + std::string(version)) +
         " \"User Commands\"\n";
  // Flags, paths and references are copied from the page: no hyphenation,
  // no stretched blanks.
  out += ".nh\n.ad l\n";
  out += ".SH NAME\n" + Escape(root.Name()) + " \\- " + Escape(summary) + "\n";

  out += ".SH SYNOPSIS\n.nf\n";
  AppendSynopsis(out, root);
  out += ".fi\n";

  out += ".SH DESCRIPTION\n\\fB" + Escape(root.Name()) + "\\fR " + Escape(summary) + ".\n";
  for (const Command* sub : Listed(root)) {
    out += ".TP\n\\fB" + Escape(sub->Name()) + "\\fR\n" + Escape(sub->Short()) + "\n";
  }

  out += ".SH COMMANDS\n";
  for (const Command* sub : Listed(root)) AppendCommand(out, *sub);

  out += ".SH OPTIONS\n";
  AppendFlags(out, root);
  return out;
}

}  // namespace cmd
