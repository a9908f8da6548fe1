/*
 * Pure helpers for starting programs on Windows. LookPathWindows finds a bare program name through
 * a search path and an extension list, with the file test passed in. The quoting functions build a
 * command line that a program's standard argument parsing splits back into the same arguments.
 * Batch files go through cmd.exe, with arguments restricted to characters it leaves alone.
 */
#include "platform/process/internal/windows_rules.h"

#include <algorithm>
#include <cctype>

#include "platform/process/process.h"
#include "platform/text/text.h"

namespace platform::process::internal {
namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

// "C:\..." or "\\host\share\...": a path that does not depend on the
// current directory or the current drive.
bool IsAbsolute(std::string_view dir) {
  if (dir.size() >= 3 && std::isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':' && IsSep(dir[2])) {
    return true;
  }
  return dir.size() >= 3 && IsSep(dir[0]) && IsSep(dir[1]) && !IsSep(dir[2]);
}

}  // namespace

// Search-path entries that are not absolute, empty ones included, are skipped. Directories are
// tried in order with each extension in turn, so an earlier directory wins. Candidates keep the
// name's own case, and lower case is used only for comparing.
Result<std::string> LookPathWindows(std::string_view name, std::string_view search_path, std::string_view pathext,
                                    const std::function<bool(const std::string&)>& is_file) {
  auto not_found = [&] {
    return Unexpected(WithCause(fmt::format("exec: \"{}\": {}", name, ErrNotFound.Message()), ErrNotFound));
  };
  if (name.empty()) return not_found();
  if (name.find_first_of("\\/:") != std::string_view::npos) {
    return Unexpected(Errorf("exec: \"{}\": program names must not hold a directory part", name));
  }
  std::vector<std::string> exts;
  for (std::string_view e : text::Split(pathext.empty() ? ".COM;.EXE;.BAT;.CMD" : pathext, ";")) {
    if (e.empty()) continue;
    std::string ext = text::ToLower(e);
    // "exe" in the list is treated as ".exe".
    if (ext.front() != '.') ext.insert(ext.begin(), '.');
    exts.push_back(std::move(ext));
  }
  const std::string lower_name = text::ToLower(name);
  const bool has_ext = std::any_of(exts.begin(), exts.end(), [&](const std::string& e) {
    // A name longer than a listed extension and ending with it, such as "tool.exe", is first tried
    // as given, then with each extension appended.
    return lower_name.size() > e.size() && lower_name.ends_with(e);
  });
  for (std::string_view dir : text::Split(search_path, ";")) {
    // A quoted entry such as "\"C:\tools\"" loses its quotes before use.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (!IsAbsolute(dir)) continue;
    std::string base(dir);
    if (!IsSep(base.back())) base.push_back('\\');
    base.append(name);
    if (has_ext && is_file(base)) return base;
    for (const auto& ext : exts) {
      std::string candidate = base + ext;
      if (is_file(candidate)) return candidate;
    }
  }
  return not_found();
}

// Arguments with no space, tab, newline, vertical tab or quote pass unchanged, and an empty one
// becomes "". For example, "a b\" becomes "\"a b\\\"", with the trailing backslash doubled so it
// does not escape the closing quote.
std::string QuoteArgWindows(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a double quote follows them.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, '\\');  // before the closing quote
  out.push_back('"');
  return out;
}

std::string CommandLineWindows(std::string_view program, const std::vector<std::string>& args) {
  // The program name is quoted by the same rules as each argument.
  std::string line = QuoteArgWindows(program);
  for (const auto& a : args) {
    line.push_back(' ');
    line += QuoteArgWindows(a);
  }
  return line;
}

bool IsBatchFileWindows(std::string_view path) {
  // The comparison ignores case, so "RUN.BAT" counts.
  std::string lower = text::ToLower(path);
  return lower.ends_with(".bat") || lower.ends_with(".cmd");
}

// For "C:\t\x.bat" with argument "a", the result is: cmd.exe /d /e:on /v:off /s /c ""C:\t\x.bat"
// a". Arguments are added unquoted, so each must be non-empty and use only letters, digits and
// "-_.:/@+".
Result<std::string> BatchCommandLineWindows(std::string_view path, const std::vector<std::string>& args) {
  if (path.find_first_of("\"%") != std::string_view::npos) {
    return Unexpected(Errorf("exec: \"{}\": batch file path holds characters cmd.exe would interpret", path));
  }
  // /s: the text after /c loses only its outermost quotes, so the quoted
  // path inside them stays quoted.
  std::string line = "cmd.exe /d /e:on /v:off /s /c \"\"" + std::string(path) + "\"";
  for (const auto& a : args) {
    bool safe = !a.empty() && std::all_of(a.begin(), a.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-_.:/@+").find(c) != std::string_view::npos;
    });
    if (!safe) {
      return Unexpected(Errorf("exec: \"{}\": argument \"{}\" cannot be passed safely to a batch file", path, a));
    }
    line.push_back(' ');
    line += a;
  }
  line.push_back('"');
  return line;
}

}  // namespace platform::process::internal
