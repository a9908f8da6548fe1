#include "cmd/manpage.h"

#include <gtest/gtest.h>

#include "cmd/root.h"
#include "platform/text/text.h"
#include "testsupport/common/common.h"
#include "testsupport/common/peers.h"

namespace cmd {
namespace {

// The page as a reader sees it: groff's man macros, plain ASCII (so '\-' is
// '-'), lines long enough that no paragraph wraps, no hyphenation. Fails the
// test on any groff warning.
std::string Render(const std::string& page) {
  auto r = testsupport::Run({"/usr/bin/groff", "-man", "-Tascii", "-ww", "-rLL=2000n", "-rHY=0", "-P-c", "-P-b", "-P-u"},
                            {.input = page});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "") << page;
  return r.out;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Everything a help page of the program lists reaches the rendered page:
// each command's usage lines, description lines and flags, and nothing
// hidden.
TEST(ManPageTest, SaysWhatTheHelpPagesSay) {
  PW_SKIP_WITHOUT_LINUX_PEERS();
  auto root = NewRootCommand();
  const std::string page = ManPage(*root, kVersion, "makes images");
  EXPECT_TRUE(page.find(".TH \"PODWRIGHT\" 1 \"\" \"podwright v1.0.0\"") != std::string::npos) << page;
  const std::string text = Render(page);
  EXPECT_TRUE(Contains(text, "podwright - makes images")) << text;

  std::vector<const Command*> todo;
  for (const Command* c : root->Commands()) todo.push_back(c);
  int checked = 0;
  while (!todo.empty()) {
    const Command* c = todo.back();
    todo.pop_back();
    SCOPED_TRACE(c->CommandPath());
    if (c->Hidden()) {
      EXPECT_FALSE(Contains(text, c->Name())) << text;
      continue;
    }
    for (const Command* sub : c->Commands()) todo.push_back(sub);
    ++checked;
    // The description and usage lines of its help page (the command list
    // and the flag table are laid out otherwise: each command has its own
    // section, each flag is checked below).
    bool listing = false;
    const std::string help = c->HelpText();
    for (std::string_view line : platform::text::Split(help, "\n")) {
      std::string want(platform::text::TrimSpace(line));
      if (want == "Available Commands:" || want == "Flags:") listing = true;
      if (want.empty() || want == "Usage:" || listing) continue;
      EXPECT_TRUE(Contains(text, want)) << want;
    }
    for (const Flag* f : c->Flags()) {
      std::string usage = f->usage;
      if (f->kind == FlagKind::kText && !f->default_value.empty()) usage += " (default \"" + f->default_value + "\")";
      EXPECT_TRUE(Contains(text, "--" + f->name)) << f->name;
      EXPECT_TRUE(Contains(text, usage)) << usage;
    }
  }
  EXPECT_EQ(checked, 9);  // auth, completion and its four shells, create, help, version
}

// Texts that the formatter would otherwise take as requests or escapes reach
// the reader as written.
TEST(ManPageTest, EscapesWhatTheFormatterWouldInterpret) {
  PW_SKIP_WITHOUT_LINUX_PEERS();
  Command root("prog", "prog");
  auto& run = root.AddCommand(std::make_unique<Command>(
      "run", "Runs 'it'",
      ".starts with a dot\n'starts with an apostrophe\nC:\\work\\new say \"hi\" --flag\n\n\tprog run \\\n\t  --x\n\nafter",
      [](const Command&) { return platform::Ok(); }));
  run.AddTextFlag("path", 'p', "C:\\temp", "A path\n.dot line");
  root.AddCommand(std::make_unique<Command>("secret", "Secret", "", [](const Command&) { return platform::Ok(); }))
      .set_hidden(true);

  const std::string text = Render(ManPage(root, "v0", "does \"things\""));
  for (const char* want : {"prog - does \"things\"", ".starts with a dot", "'starts with an apostrophe",
                           "C:\\work\\new say \"hi\" --flag", "    prog run \\\n", "      --x\n", "prog run [flags]",
                           "-p, --path string", "A path\n", ".dot line (default \"C:\\temp\")", "after"}) {
    EXPECT_TRUE(Contains(text, want)) << want << "\n" << text;
  }
  EXPECT_FALSE(Contains(text, "ecret")) << text;
}

}  // namespace
}  // namespace cmd
