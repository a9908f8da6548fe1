#include "platform/process/process.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/common/common.h"

namespace platform::process {
namespace {

using testsupport::ScopedChdir;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::WriteScript;
using ::testing::HasSubstr;

TEST(LookPathTest, SearchesOnlyAbsoluteDirectoriesForExecutableFiles) {
  TempDir d;
  WriteScript(d.Join("a/tool"), "exit 0\n");
  WriteScript(d.Join("b/tool"), "exit 0\n");
  WriteFile(d.Join("plain/tool"), "not executable", 0644);
  ::mkdir(d.Join("dir").c_str(), 0755);
  ::mkdir(d.Join("dir/tool").c_str(), 0755);
  ScopedChdir cwd(d.Join("a"));  // "tool" is in the current directory too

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
  for (const char* name : {"a/tool", "./a/tool", "../tool", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(LookPath(name, d.path()).has_value());
  }
}

class RunnerTest : public ::testing::Test {
 protected:
  TempDir bin_;
  ScopedEnv path_{"PATH", bin_.path().c_str()};
};

TEST_F(RunnerTest, FeedsInputPassesArgumentsAndCollectsOutput) {
  WriteScript(bin_.Join("echo-args"), "printf '%s|' \"$@\"; /bin/cat\n");
  auto out = DefaultRunner().Output({"echo-args", {"get", "two words"}, "in\nput"});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "get|two words|in\nput");
}

TEST_F(RunnerTest, LargeInputAndOutputDoNotDeadlock) {
  // cat echoes while it reads; both pipes fill many times over.
  WriteScript(bin_.Join("echo-all"), "exec /bin/cat\n");
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  auto out = DefaultRunner().Output({"echo-all", {}, big});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_TRUE(*out == big);
}

TEST_F(RunnerTest, ProgramThatIgnoresItsInputIsNotAnError) {
  WriteScript(bin_.Join("no-read"), "echo done\n");
  auto out = DefaultRunner().Output({"no-read", {}, std::string(1 << 20, 'y')});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "done\n");
}

TEST_F(RunnerTest, FailureCarriesStatusAndOutputAndStderrPassesThrough) {
  WriteScript(bin_.Join("fails"), "echo out; echo err >&2; exit 3\n");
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

TEST_F(RunnerTest, SignalEndsTheProgram) {
  WriteScript(bin_.Join("killed"), "kill -9 $$\n");
  auto out = DefaultRunner().Output({"killed", {}, ""});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "signal: 9");
  ASSERT_NE(As<ExitError>(out.error()), nullptr);
  EXPECT_EQ(As<ExitError>(out.error())->Signal(), 9);
}

TEST_F(RunnerTest, ProgramOnlyInCurrentDirectoryIsNotRun) {
  TempDir here;
  std::string marker = here.Join("ran");
  WriteScript(here.Join("local-tool"), "touch '" + marker + "'\n");
  ScopedChdir cwd(here.path());
  ScopedEnv path("PATH", (bin_.path() + "::.").c_str());
  auto out = DefaultRunner().Output({"local-tool", {}, ""});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(Is(out.error(), ErrNotFound));
  EXPECT_THAT(out.error().Message(), HasSubstr("local-tool"));
  struct stat st;
  EXPECT_NE(::stat(marker.c_str(), &st), 0);
}

TEST_F(RunnerTest, ProgramThatCannotStart) {
  WriteFile(bin_.Join("bad-interp"), "#!/nonexistent/interpreter\n", 0755);
  auto out = DefaultRunner().Output({"bad-interp", {}, ""});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(As<ExitError>(out.error()), nullptr);
  EXPECT_THAT(out.error().Message(), HasSubstr("bad-interp"));
}

}  // namespace
}  // namespace platform::process
