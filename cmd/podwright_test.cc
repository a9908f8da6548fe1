// Runs the built program as a user would.
#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/fs/lock.h"
#include "platform/path/path.h"
#include "testsupport/common/common.h"
#include "testsupport/common/peers.h"
#include "testsupport/fakeprogram/fakeprogram.h"
#include "testsupport/packages/packages.h"

namespace cmd {
namespace {

class PodwrightTest : public ::testing::Test {
 protected:
  testsupport::RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::BuildPath(PODWRIGHT_BINARY));
    return testsupport::Run(args, {.cwd = dir_.path()});
  }

  testsupport::TempDir dir_;
};

TEST_F(PodwrightTest, RootAloneShowsBannerAndCommands) {
  auto r = Run({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("\n\t")) << r.out;
  for (const char* line : {"  auth        Used to authenticate to container registries\n",
                           "  completion  Generate the autocompletion script for the specified shell\n",
                           "  help        Help about any command\n", "  version     Version Info\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(r.out.find("__complete"), std::string::npos);
  EXPECT_EQ(Run({"--help"}).out, r.out);
  EXPECT_EQ(Run({"help"}).out, r.out);
}

TEST_F(PodwrightTest, Version) {
  for (auto args : std::vector<std::vector<std::string>>{{"version"}, {"version", "extra", "words"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "v1.0.0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(PodwrightTest, CommandHelpGoesToStdout) {
  for (auto args : std::vector<std::vector<std::string>>{{"create", "--help"}, {"help", "create"}, {"-h", "create"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("To build and push a UE Application Pixel Streaming container for use with Quorvane\n\n"
                                  "Usage:\n  podwright create [flags]\n\nFlags:\n"))
        << r.out;
    // Windows: the temporary folder's slash becomes a backslash, the package's stays.
    std::string wd = std::filesystem::canonical(dir_.path()).string();
    EXPECT_NE(r.out.find("(default \"" + wd + "/project\")"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(default \"" + platform::path::Host().FromSlash(wd + "/.temp") + "\")"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  -t, --tag string"), std::string::npos);
    EXPECT_NE(r.out.find("The temporary filename to use default  (default \"project.tar.gz\")"), std::string::npos);
  }
}

// Parser failures: error line, usage and an empty line, then CheckErr's
// line again; all on standard error.
TEST_F(PodwrightTest, ParserErrorsPrintUsageBetweenTwoErrorLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string usage_line;
  };
  const Case cases[] = {
      // The parser's own messages are pinned by ParseFlagsTest; these rows
      // check the framing around them, per command.
      {{"create"}, "required flag(s) \"tag\" not set", "  podwright create [flags]"},
      {{"auth"}, "required flag(s) \"registry\", \"username\" not set", "  podwright auth [flags]"},
      {{"create", "--bogus"}, "unknown flag: --bogus", "  podwright create [flags]"},
      {{"--bogus"}, "unknown flag: --bogus", "  podwright [command]"},
      // Flags are all parsed before help is looked at.
      {{"create", "-h", "--bogus"}, "unknown flag: --bogus", "  podwright create [flags]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    std::string line = "Error: " + c.message + "\n";
    EXPECT_TRUE(r.err.starts_with(line + "Usage:\n" + c.usage_line + "\n")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n\n" + line)) << r.err;
    EXPECT_NE(r.err.find("\nFlags:\n"), std::string::npos);
  }
}

TEST_F(PodwrightTest, UnknownCommands) {
  auto r = Run({"frobnicate"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: unknown command \"frobnicate\" for \"podwright\"\n"
            "Run 'podwright --help' for usage.\n"
            "Error: unknown command \"frobnicate\" for \"podwright\"\n");

  r = Run({"creat", "-t", "x"});
  EXPECT_EQ(r.exit_code, 1);
  const std::string msg = "Error: unknown command \"creat\" for \"podwright\"\n\nDid you mean this?\n\tcreate\n\n";
  EXPECT_EQ(r.err, msg + "Run 'podwright --help' for usage.\n" + msg);
}

TEST_F(PodwrightTest, HandlersRunOnceRequiredFlagsAreGiven) {
#ifdef _WIN32
  const std::string kMissingPackage = "C:\\nonexistent\\pkg";
#else
  const std::string kMissingPackage = "/nonexistent/pkg";
#endif
  // An empty value counts as given: the handler runs and fails on its own.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"create", "-t", "", "-p", kMissingPackage}, fmt::format("Error: package Folder {}, does not exist\n", kMissingPackage)},
      {{"auth", "-u", "", "-r", "x"}, "Error: flag --password must be supplied if not reading from stdin\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;  // after the log lines of the steps run
  }
}

TEST_F(PodwrightTest, BashCompletionInARealShell) {
  PW_SKIP_WITHOUT_LINUX_PEERS();
  auto script = Run({"completion", "bash"});
  ASSERT_EQ(script.exit_code, 0);
  std::string path = dir_.Join("podwright.bash");
  testsupport::WriteFile(path, script.out);

  struct Case {
    std::string words;  // the COMP_WORDS after the program, in bash syntax
    std::string want;   // COMPREPLY, one a line
  };
  const Case cases[] = {
      {"cr", "create\n"},
      {"create --te", "--temp-file\n--temp-folder\n"},
      {"create --os-type ''", "linux\nwindows\n"},
      {"v", "version\n"},
      {"create -p pod", "podwright.bash\n"},  // file names for a path value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    std::string prog = std::string("'") + PODWRIGHT_BINARY + "'";
    std::string cmd = "source ./podwright.bash || exit 9\n"
                      "COMP_WORDS=(" + prog + " " + c.words + ")\n"
                      "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
                      "_podwright_complete\n"
                      "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    auto r = testsupport::Run({"/bin/bash", "--norc", "--noprofile", "-c", cmd}, {.cwd = dir_.path()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.want) << r.err;
  }
  for (const char* shell : {"zsh", "fish", "powershell"}) {
    auto r = Run({"completion", shell});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("__complete"), std::string::npos) << shell;
  }
}

// A temp folder whose lock another process holds: create, building or
// reusing the build, stops at once with the message and writes nothing.
// (Runs on both hosts: under wine it checks the Windows lock between two
// processes.)
TEST_F(PodwrightTest, TempFolderLockedByAnotherProcess) {
  const std::string package = dir_.Join("package"), folder = dir_.Join("temp");
  testsupport::MakeLinuxPackage(package);
  std::filesystem::create_directories(folder);
  auto held = platform::fs::TryLockFile(folder + "/.podwright.lock");
  ASSERT_TRUE(held) << held.error().Message();
  const std::string tag = "127.0.0.1:1/team/game:v1";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"create", "--package", package, "--tag", tag, "--temp-folder", folder},
           {"create", "--skip-building", "--tag", tag, "--temp-folder", folder}}) {
    SCOPED_TRACE(args[1]);
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: temp folder " + folder +
                         " is in use by another run of create: wait for it to end, or use another --temp-folder\n");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{".podwright.lock"});
  }
}

#ifdef _WIN32
// Started by the desktop shell (a parent whose program is "explorer.exe"),
// the program refuses to run, after a pause that keeps the console window
// open long enough to be read.
TEST_F(PodwrightTest, RefusesToRunFromTheDesktopShell) {
  const std::string explorer = testsupport::fakeprogram::Write(
      dir_.Join("shell/explorer"), {.run = {testsupport::BuildPath(PODWRIGHT_BINARY), "version"}});
  const auto start = std::chrono::steady_clock::now();
  auto r = testsupport::Run({explorer});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
  EXPECT_GE(waited, std::chrono::seconds(4));

  // Any other parent, even one whose name only ends in "explorer.exe", is not the desktop shell.
  const std::string other = testsupport::fakeprogram::Write(
      dir_.Join("shell/my-explorer"), {.run = {testsupport::BuildPath(PODWRIGHT_BINARY), "version"}});
  r = testsupport::Run({other});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "v1.0.0\n");
}
#endif

}  // namespace
}  // namespace cmd
