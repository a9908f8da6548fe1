/*
 * Registers the help, completion and hidden __complete commands and answers completion requests.
 * Each completion subcommand prints a shell template filled by CompletionScript with the program
 * name and a shell-safe function name. That script runs "__complete" with the words typed so far
 * and reads back one candidate per line plus a final ":DIRECTIVE" line. Complete builds that
 * answer: it splits off the word being completed, resolves the command from the words before it,
 * and offers flag values, flag names or subcommand names.
 */
#include "cmd/completion.h"

#include <cstdio>

#include <fmt/format.h>

namespace cmd {
namespace {

// Writes exactly s.size() bytes, so output without a trailing newline is kept as is, and flushes
// at once so nothing waits in the stdio buffer.
void WriteStdout(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// The scripts pass the words to "PROGRAM __complete" and read back the
// candidates and the directive line.
constexpr std::string_view kBashScript = R"SCRIPT(# bash completion for {prog}
_{func}_complete() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}"
    local prog="${{COMP_WORDS[0]}}"
    local out directive line
    local -a cands=()
    out=$("$prog" __complete "${{COMP_WORDS[@]:1:COMP_CWORD}}" 2>/dev/null) || return 0
    directive=0
    while IFS= read -r line; do
        if [[ $line == :* ]]; then
            directive=${{line#:}}
        elif [[ -n $line ]]; then
            cands+=("${{line%%$'\t'*}}")
        fi
    done <<< "$out"
    COMPREPLY=()
    if (( ${{#cands[@]}} > 0 )); then
        local c
        for c in "${{cands[@]}}"; do
            [[ $c == "$cur"* ]] && COMPREPLY+=("$c")
        done
    elif (( (directive & 4) == 0 )); then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
    return 0
}}
complete -F _{func}_complete {prog}
)SCRIPT";

// Turns each "name\tdescription" line into "name:description", the pair form _describe takes. When
// no candidate is left and bit 4 of the directive is clear, it falls back to _files.
constexpr std::string_view kZshScript = R"SCRIPT(#compdef {prog}
# zsh completion for {prog}
_{func}() {{
    local -a words_before cands
    local out line directive=0
    words_before=("${{(@)words[2,CURRENT]}}")
    out=$("${{words[1]}}" __complete "${{words_before[@]}}" 2>/dev/null) || return 1
    for line in "${{(@f)out}}"; do
        if [[ $line == :* ]]; then
            directive=${{line#:}}
        elif [[ -n $line ]]; then
            cands+=("${{line/$'\t'/:}}")
        fi
    done
    if (( ${{#cands}} > 0 )); then
        _describe 'command' cands
    elif (( (directive & 4) == 0 )); then
        _files
    fi
}}
# Autoloaded from a folder of $fpath (as the installed _{prog} is), this file
# is the body of _{func}: complete now. Sourced, register the function.
if [[ $funcstack[1] == _{func} ]]; then
    _{func} "$@"
else
    compdef _{func} {prog}
fi
)SCRIPT";

// Passes the words after the program plus the current token, then prints every line but the
// ":DIRECTIVE" one. The directive is never read here, and "complete -f" turns off fish's own file
// completion.
constexpr std::string_view kFishScript = R"SCRIPT(# fish completion for {prog}
function __{func}_complete
    set -l words (commandline -opc)
    set -l current (commandline -ct)
    set -l out ({prog} __complete $words[2..-1] "$current" 2>/dev/null)
    for line in $out
        if string match -q -- ':*' $line
            continue
        end
        echo $line
    end
end
complete -c {prog} -f -a '(__{func}_complete)'
)SCRIPT";

// A trailing empty word is added when the cursor starts a new word, so that __complete treats that
// empty word as the one being completed. Each line is split at its first tab, and the description
// falls back to the name.
constexpr std::string_view kPowerShellScript = R"SCRIPT(# powershell completion for {prog}
Register-ArgumentCompleter -CommandName '{prog}' -Native -ScriptBlock {{
    param($WordToComplete, $CommandAst, $CursorPosition)
    $words = @($CommandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object {{ $_.ToString() }})
    if ($WordToComplete -eq '') {{ $words += '' }}
    $out = & '{prog}' __complete @words 2>$null
    foreach ($line in $out) {{
        if ($line.StartsWith(':')) {{ continue }}
        $parts = $line -split "`t", 2
        $desc = if ($parts.Count -gt 1) {{ $parts[1] }} else {{ $parts[0] }}
        [System.Management.Automation.CompletionResult]::new($parts[0], $parts[0], 'ParameterValue', $desc)
    }}
}}
)SCRIPT";

// Replaces every byte that is not alphanumeric with '_', so "my-app.v2" becomes "my_app_v2", a
// valid shell function name. The cast keeps bytes above 127 from reaching isalnum as negative
// values.
std::string FuncName(const std::string& program) {
  std::string f;
  for (char c : program) f.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return f;
}

// Adds one shell's subcommand under completion. prog is taken from completion's parent, so
// completion must already be attached to the root.
void AddShell(Command& completion, const std::string& shell, const std::string& how) {
  std::string prog = completion.Parent()->Name();
  auto& c = completion.AddCommand(std::make_unique<Command>(
      shell, "Generate the autocompletion script for " + shell,
      fmt::format("Generate the autocompletion script for {} for the {} shell.\n\n{}", prog, shell, how),
      [shell](const Command& self) -> platform::Status {
        // Walks from the shell subcommand to completion to the root for the program name. The
        // shell is captured by value because the argument does not outlive AddShell.
        WriteStdout(CompletionScript(shell, self.Parent()->Parent()->Name()));
        return platform::Ok();
      }));
  (void)c;
}

}  // namespace

// Doubled braces in the templates come out as single braces after formatting. An unknown shell
// gives "".
std::string CompletionScript(const std::string& shell, const std::string& program) {
  std::string_view tmpl;
  if (shell == "bash") {
    tmpl = kBashScript;
  } else if (shell == "zsh") {
    tmpl = kZshScript;
  } else if (shell == "fish") {
    tmpl = kFishScript;
  } else if (shell == "powershell") {
    tmpl = kPowerShellScript;
  } else {
    return "";
  }
  // fmt::runtime is needed because the template is picked at run time and cannot be checked at
  // compile time.
  return fmt::format(fmt::runtime(tmpl), fmt::arg("prog", program), fmt::arg("func", FuncName(program)));
}

// The handler holds root by reference, so root must outlive it. With no arguments, Find gets an
// empty path.
void AddHelpCommand(Command& root) {
  auto& help = root.AddCommand(std::make_unique<Command>(
      "help", "Help about any command",
      "Help provides help for any command in the application.\nSimply type " + root.Name() +
          " help [path to command] for full details.",
      [&root](const Command& self) -> platform::Status {
        auto found = root.Find(self.Args());
        if (!found) {
          std::string topics;
          // The args {"foo","bar"} give "`foo` `bar`". The unknown topic still returns Ok, so the
          // message and usage go to stderr without failing the run.
          for (size_t i = 0; i < self.Args().size(); ++i) topics += (i ? " `" : "`") + self.Args()[i] + "`";
          std::string msg = "Unknown help topic [" + topics + "]\n" + root.UsageText();
          std::fwrite(msg.data(), 1, msg.size(), stderr);
          std::fflush(stderr);
          return platform::Ok();
        }
        WriteStdout(found->first->HelpText());
        return platform::Ok();
      }));
  help.set_use_args("[command]");
}

void AddCompletionCommands(Command& root) {
  const std::string prog = root.Name();
  auto& completion = root.AddCommand(std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      fmt::format("Generate the autocompletion script for {} for the specified shell.\n"
                  "See each sub-command's help for details on how to use the generated script.\n",
                  prog)));
  AddShell(completion, "bash",
           fmt::format("To load completions in your current shell session:\n\n\tsource <({0} completion bash)\n\n"
                       "To load completions for every new session, save the output to\n"
                       "/etc/bash_completion.d/{0} (Linux) or your bash completion folder.\n",
                       prog));
  AddShell(completion, "fish",
           fmt::format("To load completions in your current shell session:\n\n\t{0} completion fish | source\n\n"
                       "To load completions for every new session:\n\n"
                       "\t{0} completion fish > ~/.config/fish/completions/{0}.fish\n",
                       prog));
  AddShell(completion, "powershell",
           fmt::format("To load completions in your current shell session:\n\n"
                       "\t{0} completion powershell | Out-String | Invoke-Expression\n\n"
                       "To load completions for every new session, add the output of the above command\n"
                       "to your powershell profile.\n",
                       prog));
  AddShell(completion, "zsh",
           fmt::format("To load completions in your current shell session:\n\n"
                       "\tsource <({0} completion zsh)\n\n"
                       "To load completions for every new session, save the output to a file named\n"
                       "_{0} in a folder of your $fpath.\n",
                       prog));

  // Prints each candidate and then the directive. For example, candidates {"create\tCreate"} with
  // directive 4 give "create\tCreate\n:4\n".
  auto& complete = root.AddCommand(std::make_unique<Command>(
      "__complete", "Request shell completion choices for the specified command-line", "",
      [&root](const Command& self) -> platform::Status {
        Completions c = Complete(root, self.Args());
        std::string out;
        for (const auto& cand : c.candidates) out += cand + "\n";
        out += ":" + std::to_string(c.directive) + "\n";
        WriteStdout(out);
        return platform::Ok();
      }));
  complete.set_hidden(true);
  // Without flag parsing, words such as "--tag" reach Args() untouched instead of being parsed as
  // flags of __complete.
  complete.set_disable_flag_parsing(true);
}

// The last word is the one being completed. With no words at all, partial stays empty and the root
// itself is searched.
Completions Complete(Command& root, const std::vector<std::string>& words_in) {
  Completions out;
  std::vector<std::string> words = words_in;
  std::string partial;
  if (!words.empty()) {
    partial = words.back();
    words.pop_back();
  }
  auto found = root.Find(words);
  if (!found) {
    // An unresolvable command line gives no candidates, and bit 4 stops the scripts from offering
    // files.
    out.directive = kNoFileCompletion;
    return out;
  }
  Command* c = found->first;
  const std::vector<std::string>& rest = found->second;

  // A text flag right before the word takes it as its value.
  if (!rest.empty() && (partial.empty() || partial[0] != '-' || partial == "-")) {
    const std::string& prev = rest.back();
    const Flag* f = nullptr;
    // "--tag" is looked up as a long flag, but "--tag=x" is not, since it already carries its
    // value. "-t" is looked up as a shorthand.
    if (prev.starts_with("--") && prev.find('=') == std::string::npos) {
      f = c->FindFlag(std::string_view(prev).substr(2));
    } else if (prev.size() == 2 && prev[0] == '-' && prev[1] != '-') {
      f = c->FindShorthand(prev[1]);
    }
    // Only os-type has known values: partial "w" yields "windows" with directive 4. Any other text
    // flag returns nothing with directive 0, so bash and zsh fall back to file names.
    if (f && f->kind == FlagKind::kText) {
      if (f->name == "os-type") {
        for (const char* v : {"linux", "windows"})
          if (std::string_view(v).starts_with(partial)) out.candidates.emplace_back(v);
        out.directive = kNoFileCompletion;
      }
      return out;
    }
  }

  if (!partial.empty() && partial[0] == '-') {
    // A partial that already holds '=' gets no candidates and directive 0.
    if (partial.find('=') != std::string::npos) return out;
    for (const Flag* f : c->Flags()) {
      std::string long_form = "--" + f->name;
      if (long_form.starts_with(partial)) out.candidates.push_back(long_form + "\t" + f->usage);
    }
    // Short forms are offered only when the partial is not "--". A bare "-" matches every long and
    // short form, while "-t" cannot match any "--name".
    if (!partial.starts_with("--")) {
      for (const Flag* f : c->Flags()) {
        if (!f->shorthand) continue;
        std::string short_form = std::string("-") + f->shorthand;
        if (short_form.starts_with(partial)) out.candidates.push_back(short_form + "\t" + f->usage);
      }
    }
    out.directive = kNoFileCompletion;
    return out;
  }

  bool has_sub = false;
  for (const Command* sub : c->Commands()) {
    // Unavailable subcommands are neither offered nor counted, except help.
    if (!sub->IsAvailable() && sub->Name() != "help") continue;
    has_sub = true;
    if (sub->Name().starts_with(partial)) out.candidates.push_back(sub->Name() + "\t" + sub->Short());
  }
  // has_sub is set even when no name matches partial, so a command with subcommands never falls
  // back to files. A leaf command keeps directive 0.
  if (has_sub) out.directive = kNoFileCompletion;
  return out;
}

}  // namespace cmd
