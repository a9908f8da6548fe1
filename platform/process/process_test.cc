/*
 * Exercises LookPath and DefaultRunner against real files and programs. The LookPath tests build
 * directories in a TempDir and change into one that holds the wanted name, so any search of the
 * current directory would show. RunnerTest points PATH at an empty temporary bin_ directory. Each
 * test writes a fake program there, runs it by bare name, and checks the output, the error kind
 * and, through marker files, whether anything ran. Platform branches cover the POSIX execute-bit
 * rules and the Windows PATHEXT and batch-file rules.
 */
#include "platform/process/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/text/text.h"
#include "testsupport/common/common.h"
#include "testsupport/fakeprogram/fakeprogram.h"

namespace platform::process {
namespace {

using testsupport::ScopedChdir;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::fakeprogram::FakeProgram;
using ::testing::HasSubstr;

#ifndef _WIN32
using testsupport::WriteScript;

TEST(LookPathTest, SearchesOnlyAbsoluteDirectoriesForExecutableFiles) {
  TempDir d;
  WriteScript(d.Join("a/tool"), "exit 0\n");
  WriteScript(d.Join("b/tool"), "exit 0\n");
  WriteFile(d.Join("plain/tool"), "not executable", 0644);
  testsupport::MakeDirs(d.Join("dir/tool"));
  // Running from inside a makes the relative entries in the last cases point at a real tool, so
  // "not found" there shows they were skipped.
  ScopedChdir cwd(d.Join("a"));  // "tool" is in the current directory too

  // In case two the entry ends in '/', so LookPath adds no second slash. Case three skips a
  // non-executable file and a directory named tool. The search path ":" is two empty entries.
  struct Case {
    std::string search_path;
    std::string want;  // empty: not found
  } cases[] = {
      {d.Join("a") + ":" + d.Join("b"), d.Join("a/tool")},
      {d.Join("b") + "/:" + d.Join("a"), d.Join("b/tool")},
      {d.Join("plain") + ":" + d.Join("dir") + ":" + d.Join("b"), d.Join("b/tool")},
      {"", ""},
      {".", ""},
      {":", ""},
      {"a:../a:.:" + d.Join("plain"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search_path);
    auto got = LookPath("tool", c.search_path);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), ErrNotFound));
      EXPECT_EQ(got.error().Message(), "exec: \"tool\": executable file not found in $PATH");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(LookPathTest, RefusesNamesWithADirectoryPart) {
  TempDir d;
  WriteScript(d.Join("a/tool"), "exit 0\n");
  ScopedChdir cwd(d.path());
  // Each of these names holds '/' and is refused before any search, even though a/tool exists both
  // on the search path and below the current directory. The empty name fails as not found.
  for (const char* name : {"a/tool", "./a/tool", "../tool", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(LookPath(name, d.path()).has_value());
  }
}
#else
TEST(LookPathTest, SearchesAbsoluteDirectoriesWithPathExt) {
  TempDir d;
  WriteFile(d.Join("a/tool.cmd"), "@exit /b 0\r\n");
  WriteFile(d.Join("b/tool.exe"), "");
  WriteFile(d.Join("b/tool.cmd"), "@exit /b 0\r\n");
  WriteFile(d.Join("c/tool"), "");  // no extension: never found by a bare name
  testsupport::MakeDirs(d.Join("dir/tool.exe"));
  ScopedChdir cwd(d.Join("a"));  // "tool.cmd" is in the current directory too

  // In case three, c/tool has no extension, dir/tool.exe is a directory, and a holds only a .cmd,
  // which is outside PATHEXT. In case four, an empty PATHEXT falls back to the default list, and
  // the quotes around the entry are stripped. In the last case, ".", "a" and the drive-relative
  // entry built from the temp path's drive are all skipped.
  struct Case {
    std::string pathext;
    std::string search_path;
    std::string name;
    std::string want;  // empty: not found
  } cases[] = {
      {".EXE;.CMD", d.Join("b") + ";" + d.Join("a"), "tool", d.Join("b/tool.exe")},
      {".CMD;.EXE", d.Join("b") + ";" + d.Join("a"), "tool", d.Join("b/tool.cmd")},
      {".EXE", d.Join("c") + ";" + d.Join("dir") + ";" + d.Join("a"), "tool", ""},
      {"", "\"" + d.Join("a") + "\"", "tool", d.Join("a/tool.cmd")},
      {".EXE;.CMD", d.Join("a"), "tool.cmd", d.Join("a/tool.cmd")},
      {".EXE;.CMD", ".;a;" + d.path().substr(0, 2) + "a", "tool", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pathext + " " + c.search_path + " " + c.name);
    // LookPath reads PATHEXT from the environment on each call, so each case sets its own.
    ScopedEnv pathext("PATHEXT", c.pathext.c_str());
    auto got = LookPath(c.name, c.search_path);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), ErrNotFound));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // The appended extension keeps PATHEXT's case, so "tool" plus ".EXE" must match the file
      // tool.exe without regard to case.
      EXPECT_TRUE(platform::text::EqualFold(*got, c.want)) << *got;
    }
  }
  for (const char* name : {"a\\tool", "a/tool", ".\\tool.cmd", "C:tool", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(LookPath(name, d.Join("a")).has_value());
  }
}
#endif

// bin_ is declared before path_, so the directory already exists when PATH is set to it.
class RunnerTest : public ::testing::Test {
 protected:
  TempDir bin_;
  ScopedEnv path_{"PATH", bin_.path().c_str()};
};

TEST_F(RunnerTest, FeedsInputPassesArgumentsAndCollectsOutput) {
  testsupport::fakeprogram::Write(bin_.Join("echo-args"), {.echo_args = true, .echo_input = true});
  // Quotes, backslashes and spaces survive the Windows command line too.
  auto out = DefaultRunner().Output({"echo-args", {"get", "two words", "a\\\"b\\", ""}, "in\r\nput"});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "get|two words|a\\\"b\\||in\r\nput");
}

TEST_F(RunnerTest, LargeInputAndOutputDoNotDeadlock) {
  // cat echoes while it reads; both pipes fill many times over.
  testsupport::fakeprogram::Write(bin_.Join("echo-all"), {.echo_input = true});
  // The input is 3 MiB, with a letter every 4099 bytes, so a lost, repeated or shifted chunk
  // changes the text.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  auto out = DefaultRunner().Output({"echo-all", {}, big});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_TRUE(*out == big);
}

TEST_F(RunnerTest, ProgramThatIgnoresItsInputIsNotAnError) {
  testsupport::fakeprogram::Write(bin_.Join("no-read"), {.out = "done\n"});
  // The program never reads this 1 MiB of input, and the broken pipe on writing must not become a
  // failure.
  auto out = DefaultRunner().Output({"no-read", {}, std::string(1 << 20, 'y')});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "done\n");
}

TEST_F(RunnerTest, FailureCarriesStatusAndOutputAndStderrPassesThrough) {
  testsupport::fakeprogram::Write(bin_.Join("fails"), {.out = "out\n", .err = "err\n", .exit_code = 3});
  ::testing::internal::CaptureStderr();
  auto out = DefaultRunner().Output({"fails", {}, ""});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "exit status 3");
  const auto* exit = As<ExitError>(out.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->ExitCode(), 3);
  EXPECT_EQ(exit->Output(), "out\n");
  EXPECT_EQ(err, "err\n");
}

#ifndef _WIN32
TEST_F(RunnerTest, SignalEndsTheProgram) {
  // The shell kills itself with signal 9, so the runner reports ExitCode -1 and Signal 9.
  WriteScript(bin_.Join("killed"), "kill -9 $$\n");
  auto out = DefaultRunner().Output({"killed", {}, ""});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "signal: 9");
  ASSERT_NE(As<ExitError>(out.error()), nullptr);
  EXPECT_EQ(As<ExitError>(out.error())->Signal(), 9);
}
#endif

TEST_F(RunnerTest, ProgramOnlyInCurrentDirectoryIsNotRun) {
  TempDir here;
  std::string marker = here.Join("ran");
  testsupport::fakeprogram::Write(here.Join("local-tool"), {.touch = marker});
  ScopedChdir cwd(here.path());
#ifdef _WIN32
  ScopedEnv path("PATH", (bin_.path() + ";;.").c_str());
#else
  ScopedEnv path("PATH", (bin_.path() + "::.").c_str());
#endif
  auto out = DefaultRunner().Output({"local-tool", {}, ""});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(Is(out.error(), ErrNotFound));
  EXPECT_THAT(out.error().Message(), HasSubstr("local-tool"));
  // The marker that the fake program would create shows it never started.
  EXPECT_FALSE(testsupport::Exists(marker));
}

TEST_F(RunnerTest, ProgramThatCannotStart) {
#ifdef _WIN32
  WriteFile(bin_.Join("bad-interp.exe"), "not a program\r\n", 0755);
#else
  WriteFile(bin_.Join("bad-interp"), "#!/nonexistent/interpreter\n", 0755);
#endif
  auto out = DefaultRunner().Output({"bad-interp", {}, ""});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(As<ExitError>(out.error()), nullptr);
  EXPECT_THAT(out.error().Message(), HasSubstr("bad-interp"));
}

#ifdef _WIN32
// Batch files run under cmd.exe, which expands '%' and treats '&', '|' and
// the like as commands even inside quotes: only plain arguments reach one.
TEST_F(RunnerTest, BatchFilesGetOnlySafeArguments) {
  WriteFile(bin_.Join("helper.cmd"), "@echo off\r\necho %1^|%2^|\r\nexit /b 4\r\n");
  WriteFile(bin_.Join("ok.cmd"), "@echo off\r\necho %~1\r\n");
  auto out = DefaultRunner().Output({"ok", {"get"}, ""});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "get\r\n");

  // Every allowed punctuation character gets through, and exit code 4 still yields an ExitError
  // carrying the echoed output.
  auto failed = DefaultRunner().Output({"helper", {"store", "a-b_c.d:e/f@g+h"}, ""});
  ASSERT_FALSE(failed.has_value());
  const auto* exit = As<ExitError>(failed.error());
  ASSERT_NE(exit, nullptr) << failed.error().Message();
  EXPECT_EQ(exit->ExitCode(), 4);
  EXPECT_EQ(exit->Output(), "store|a-b_c.d:e/f@g+h|\r\n");

  const std::string marker = bin_.Join("ran");
  // Each argument holds a character outside the allowed set, so the command line is refused before
  // cmd.exe starts. The first argument would create the marker file if it ever ran.
  for (const std::string& arg : {std::string("a&echo x>") + marker, std::string("%PATH%"), std::string("two words"),
                                 std::string("a\"b"), std::string("a|b"), std::string("^")}) {
    SCOPED_TRACE(arg);
    auto refused = DefaultRunner().Output({"helper", {arg}, ""});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(As<ExitError>(refused.error()), nullptr) << refused.error().Message();
  }
  EXPECT_FALSE(testsupport::Exists(marker));
}
#endif

}  // namespace
}  // namespace platform::process
