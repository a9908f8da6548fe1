/*
 * Tests the flag parser, command lookup with suggestions, truth-value parsing and edit distance,
 * then the root command's short letters, start-up defaults, desktop-shell check, banner layout and
 * shell completion. Table tests build a fresh tree per case, since parse state stays in the flags
 * between parses. Expectation strings put each parse result on one line so every case reads as
 * input beside outcome.
 */
#include "cmd/command.h"

#include <gtest/gtest.h>

#include "cmd/completion.h"
#include "cmd/root.h"

namespace cmd {
namespace {

// A root without handler and one runnable "run" child; "insecure" has no short letter, "package" a
// non-empty default and "tag" an empty one, so each parser branch can be reached.
std::unique_ptr<Command> TestCommand() {
  auto root = std::make_unique<Command>("prog", "prog");
  auto& c = root->AddCommand(std::make_unique<Command>("run", "Runs", "", [](const Command&) { return platform::Ok(); }));
  c.AddTextFlag("package", 'p', "pkg-default", "package");
  c.AddTextFlag("tag", 't', "", "tag");
  c.AddSwitchFlag("insecure", 0, "insecure");
  c.AddSwitchFlag("verbose", 'v', "verbose");
  c.AddSwitchFlag("quiet", 'q', "quiet");
  return root;
}

TEST(ParseFlagsTest, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // "package|tag|insecure|verbose|quiet|changed flags|positional" or the error
  };
  // Cases cover each value form: "--name=value", a separate value, "-xvalue", "-x=value", grouped
  // switches, a text flag ending a group, explicit switch values, "--", a lone "-", and every
  // parser error message.
  const Case cases[] = {
      {{}, "pkg-default||false|false|false||"},
      {{"--tag=a:b", "x"}, "pkg-default|a:b|false|false|false|tag|x"},
      {{"--tag", "a", "--package="}, "|a|false|false|false|package,tag|"},
      {{"-t", "v1", "-pdir"}, "dir|v1|false|false|false|package,tag|"},
      {{"-t=v1"}, "pkg-default|v1|false|false|false|tag|"},
      {{"-vq"}, "pkg-default||false|true|true|quiet,verbose|"},
      {{"-vpx"}, "x||false|true|false|package,verbose|"},
      {{"-vt", "val"}, "pkg-default|val|false|true|false|tag,verbose|"},
      {{"--insecure", "yes"}, "pkg-default||true|false|false|insecure|yes"},
      {{"--insecure=false"}, "pkg-default||false|false|false|insecure|"},
      {{"--insecure=T", "--verbose=0"}, "pkg-default||true|false|false|insecure,verbose|"},
      {{"-v=false"}, "pkg-default||false|false|false|verbose|"},
      {{"a", "--", "--tag", "-v"}, "pkg-default||false|false|false||a,--tag,-v"},
      {{"-", "--tag", "-v"}, "pkg-default|-v|false|false|false|tag|-"},
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"-x"}, "unknown shorthand flag: \"x\" in -x"},
      {{"-vxq"}, "unknown shorthand flag: \"x\" in -vxq"},
      {{"--tag"}, "flag needs an argument: --tag"},
      {{"-t"}, "flag needs an argument: \"t\" in -t"},
      {{"-vt"}, "flag needs an argument: \"t\" in -vt"},
      {{"--insecure=maybe"}, "invalid argument \"maybe\" for \"--insecure\" flag: parsing \"maybe\": invalid syntax"},
      {{"-v=2"}, "invalid argument \"2\" for \"-v, --verbose\" flag: parsing \"2\": invalid syntax"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    // A new tree per case, because ParseFlags does not reset flag values.
    auto root = TestCommand();
    Command& run = *root->FindChild("run");
    auto st = run.ParseFlags(c.args);
    if (!st) {
      EXPECT_EQ(st.error().Message(), c.want);
      continue;
    }
    std::string changed, positional;
    for (const Flag* f : run.Flags()) {
      // Names come in Flags() order, which is alphabetical, hence "package,tag" whatever the
      // command-line order.
      if (run.Changed(f->name)) changed += (changed.empty() ? "" : ",") + f->name;
    }
    for (const auto& a : run.Args()) positional += (positional.empty() ? "" : ",") + a;
    // Dereferenced unchecked; all three names are switches, so GetBool succeeds.
    auto b = [&](const char* n) { return *run.GetBool(n) ? "true" : "false"; };
    std::string got = run.GetString("package") + "|" + run.GetString("tag") + "|" + b("insecure") + "|" +
                      b("verbose") + "|" + b("quiet") + "|" + changed + "|" + positional;
    EXPECT_EQ(got, c.want);
  }
}

TEST(ParseFlagsTest, HelpAndReading) {
  auto root = TestCommand();
  Command& run = *root->FindChild("run");
  // "-h" parses without error because every command defines help; it only sets the switch.
  ASSERT_TRUE(run.ParseFlags({"-h"}));
  EXPECT_TRUE(*run.GetBool("help"));
  // A text flag and a missing name both make GetBool fail, while GetString and Changed give "" and
  // false for the missing one.
  EXPECT_FALSE(run.GetBool("tag"));      // not a switch
  EXPECT_FALSE(run.GetBool("nothing"));  // not a flag
  EXPECT_EQ(run.GetString("nothing"), "");
  EXPECT_FALSE(run.Changed("nothing"));
}

TEST(ParseBoolTest, TruthValues) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  // Mixed case, leading blanks, the empty string and other words are all rejected.
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) EXPECT_FALSE(ParseBool(bad)) << bad;
}

TEST(FindTest, SubCommandsFlagsAndSuggestions) {
  auto root = NewRootCommand();
  struct Case {
    std::vector<std::string> args;
    std::string want;  // command path and leftover args, or the error
  };
  // Each want is the command path, "|", then each leftover argument followed by a space, or the
  // error text; cases show flags before the name, a value-taking flag swallowing "create",
  // suggestions by edit distance and prefix, and that help and hidden commands are never
  // suggested.
  const Case cases[] = {
      {{}, "podwright|"},
      {{"create", "-t", "x"}, "podwright create|-t x "},
      {{"-t", "x", "create"}, "podwright create|-t x "},  // flags before the command
      {{"--tag", "create", "version"}, "podwright version|--tag create "},  // "create" is the flag's value
      {{"--help", "version", "extra"}, "podwright version|--help extra "},
      {{"completion", "bash"}, "podwright completion bash|"},
      {{"frobnicate"}, "unknown command \"frobnicate\" for \"podwright\""},
      {{"creat"}, "unknown command \"creat\" for \"podwright\"\n\nDid you mean this?\n\tcreate\n"},
      {{"CREATEX"}, "unknown command \"CREATEX\" for \"podwright\"\n\nDid you mean this?\n\tcreate\n"},
      {{"ver"}, "unknown command \"ver\" for \"podwright\"\n\nDid you mean this?\n\tversion\n"},
      {{"c"}, "unknown command \"c\" for \"podwright\"\n\nDid you mean this?\n\tcompletion\n\tcreate\n"},
      {{"hel"}, "unknown command \"hel\" for \"podwright\""},  // help is never suggested
      {{"__comp"}, "unknown command \"__comp\" for \"podwright\""},  // nor hidden commands
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    auto found = root->Find(c.args);
    if (!found) {
      EXPECT_EQ(found.error().Message(), c.want);
      continue;
    }
    std::string got = found->first->CommandPath() + "|";
    for (const auto& a : found->second) got += a + " ";
    EXPECT_EQ(got, c.want);
  }
  // Three edits turn "kitten" into "sitting"; case differences cost nothing.
  EXPECT_EQ(Levenshtein("kitten", "sitting"), 3u);
  EXPECT_EQ(Levenshtein("Auth", "auth"), 0u);
}

TEST(RootTest, ShortLettersBelongToTheirCommand) {
  auto root = NewRootCommand();
  Command& auth = *root->FindChild("auth");
  Command& create = *root->FindChild("create");
  // The letter -p is resolved per command: password for auth, package for create.
  ASSERT_TRUE(auth.ParseFlags({"-p", "secret"}));
  ASSERT_TRUE(create.ParseFlags({"-p", "/pkg"}));
  EXPECT_EQ(auth.GetString("password"), "secret");
  EXPECT_TRUE(auth.Changed("password"));
  EXPECT_EQ(create.GetString("package"), "/pkg");
  EXPECT_FALSE(create.Changed("temp-file"));
  // An untouched flag keeps its default and is not marked changed.
  EXPECT_EQ(create.GetString("temp-file"), "project.tar.gz");
}

TEST(RootTest, StartupDefaults) {
  // Expectations pin the joins: on Windows the package path is joined with '/' and the temp folder
  // with '\\', and a root already ending in a separator gets a second one.
  auto win = DefaultsFor("C:\\work", platform::path::Windows());
  EXPECT_EQ(win.package, "C:\\work/project");
  EXPECT_EQ(win.temp_folder, "C:\\work\\.temp");
  auto win_root = DefaultsFor("C:\\", platform::path::Windows());
  EXPECT_EQ(win_root.package, "C:\\/project");
  EXPECT_EQ(win_root.temp_folder, "C:\\\\.temp");
  auto posix = DefaultsFor("/home/u/build", platform::path::Unix());
  EXPECT_EQ(posix.package, "/home/u/build/project");
  EXPECT_EQ(posix.temp_folder, "/home/u/build/.temp");
  EXPECT_EQ(DefaultsFor("/", platform::path::Unix()).temp_folder, "/.temp");

  // The help of create shows them as they are.
  auto root = NewRootCommand();
  Command& create = *root->FindChild("create");
  // Defaults set this way appear in help verbatim, backslashes unescaped.
  create.SetDefault("package", win.package);
  create.SetDefault("temp-folder", win.temp_folder);
  std::string help = create.HelpText();
  EXPECT_NE(help.find("(default \"C:\\work/project\")"), std::string::npos) << help;
  EXPECT_NE(help.find("(default \"C:\\work\\.temp\")"), std::string::npos) << help;
}

TEST(RootTest, DesktopShell) {
  // Only the exact lowercase name matches; case variants, other names and the empty string do not.
  EXPECT_TRUE(IsDesktopShell("explorer.exe"));
  EXPECT_FALSE(IsDesktopShell("Explorer.EXE"));
  EXPECT_FALSE(IsDesktopShell("cmd.exe"));
  EXPECT_FALSE(IsDesktopShell(""));
}

TEST(RootTest, BannerShape) {
  std::string_view b = Banner();
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits at line feeds; text after the last one is not counted.
  for (size_t nl; (nl = b.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    lines.emplace_back(b.substr(start, nl - start));
  }
  // Nine lines: an empty one, four tab-led lines longer than 20 characters, then four holding only
  // a tab.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "");
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(lines[i][0], '\t');
    EXPECT_GT(lines[i].size(), 20u);
  }
  for (int i = 5; i <= 8; ++i) EXPECT_EQ(lines[i], "\t");
}

TEST(CompleteTest, Table) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> want;
    int directive;
  };
  // Each case gives the words typed so far, the candidate names expected in order and the
  // directive; the path value of -p gets directive 0 so the shell offers files, and an unknown
  // command yields nothing.
  const Case cases[] = {
      {{"cr"}, {"create"}, kNoFileCompletion},
      {{""}, {"auth", "completion", "create", "help", "version"}, kNoFileCompletion},
      {{"create", "--te"}, {"--temp-file", "--temp-folder"}, kNoFileCompletion},
      {{"auth", "-"}, {"--help", "--password", "--password-stdin", "--registry", "--username", "-h", "-p", "-r", "-u"},
       kNoFileCompletion},
      {{"create", "--os-type", "w"}, {"windows"}, kNoFileCompletion},
      {{"create", "-p", ""}, {}, 0},  // a path: the shell offers files
      {{"completion", "b"}, {"bash"}, kNoFileCompletion},
      {{"frobnicate", ""}, {}, kNoFileCompletion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    auto root = NewRootCommand();
    Completions got = Complete(*root, c.words);
    std::vector<std::string> names;
    // A candidate may carry a description after a tab; only the part before it is compared.
    for (const auto& cand : got.candidates) names.push_back(cand.substr(0, cand.find('\t')));
    EXPECT_EQ(names, c.want);
    EXPECT_EQ(got.directive, c.directive);
  }
}

}  // namespace
}  // namespace cmd
