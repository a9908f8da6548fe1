#include "platform/process/internal/windows_rules.h"

#include <set>

#include <gtest/gtest.h>

#include "platform/process/process.h"

namespace platform::process::internal {
namespace {

TEST(LookPathWindowsTest, SearchesAbsoluteDirectoriesWithPathext) {
  const std::set<std::string> files = {
      "C:\\a\\tool.exe",        "C:\\b\\tool.cmd",  "C:\\b\\tool.exe",
      "C:\\a\\tool",            "\\\\host\\share\\bin\\tool.exe",     "C:\\dot\\tool.exe",
      "C:\\a\\helper.cmd.exe",  "C:\\a\\helper.cmd",
  };
  auto is_file = [&](const std::string& p) { return files.count(p) != 0; };
  struct Case {
    const char* name;
    const char* search_path;
    const char* pathext;
    const char* want;  // nullptr: not found
  } cases[] = {
      // A bare name gets the extensions, in PATHEXT's order; the extension-
      // less file "C:\a\tool" is never run.
      {"tool", "C:\\a;C:\\b", "", "C:\\a\\tool.exe"},
      {"tool", "C:\\b", ".CMD;.EXE", "C:\\b\\tool.cmd"},
      {"tool", "C:\\b", ".EXE;.CMD", "C:\\b\\tool.exe"},
      {"tool", "C:\\b\\;C:\\a", "", "C:\\b\\tool.exe"},  // .COM and .EXE come before .CMD
      {"tool", "\"C:\\a\";C:\\b", "", "C:\\a\\tool.exe"},
      {"tool", "\\\\host\\share\\bin", "", "\\\\host\\share\\bin\\tool.exe"},
      // A name with a listed extension is tried as it is first.
      {"tool.exe", "C:\\b", "", "C:\\b\\tool.exe"},
      {"helper.cmd", "C:\\a", ".EXE;.CMD", "C:\\a\\helper.cmd"},
      // An extension not in PATHEXT is not one: the name gets them appended.
      {"helper.cmd", "C:\\a", ".EXE", "C:\\a\\helper.cmd.exe"},
      // Never the current directory or anything relative to it.
      {"tool", "", "", nullptr},
      {"tool", ".;dot;.\\dot;C:dot;\\dot;;", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} in {} with {}", c.name, c.search_path, c.pathext));
    auto got = LookPathWindows(c.name, c.search_path, c.pathext, is_file);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(Is(got.error(), ErrNotFound));
      EXPECT_EQ(got.error().Message(), fmt::format("exec: \"{}\": executable file not found in $PATH", c.name));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(LookPathWindowsTest, RefusesNamesWithADirectoryOrDrive) {
  auto any = [](const std::string&) { return true; };
  for (const char* name : {"a\\tool", "a/tool", ".\\tool", "C:tool", "C:\\a\\tool", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(LookPathWindows(name, "C:\\a", "", any).has_value());
  }
}

TEST(CommandLineWindowsTest, QuotesForTheRuntimeParser) {
  struct Case {
    std::string arg;
    std::string want;
  } cases[] = {
      {"get", "get"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},                    // no quoting needed: backslashes stay
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},        // doubled before the closing quote
      {"a\\\"b", "\"a\\\\\\\"b\""},                  // a\"b: 2n+1 backslashes before a quote
      {"\\\\server\\x y", "\"\\\\server\\x y\""},    // backslashes not before a quote are literal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(QuoteArgWindows(c.arg), c.want);
  }
  EXPECT_EQ(CommandLineWindows("C:\\Program Files\\h.exe", {"store", ""}), "\"C:\\Program Files\\h.exe\" store \"\"");
}

TEST(CommandLineWindowsTest, BatchFilesTakeOnlySafeTexts) {
  EXPECT_TRUE(IsBatchFileWindows("C:\\a\\h.CMD"));
  EXPECT_TRUE(IsBatchFileWindows("C:\\a\\h.bat"));
  EXPECT_FALSE(IsBatchFileWindows("C:\\a\\h.exe"));

  auto line = BatchCommandLineWindows("C:\\Program Files (x86)\\h.cmd", {"get"});
  ASSERT_TRUE(line.has_value()) << line.error().Message();
  EXPECT_EQ(*line, "cmd.exe /d /e:on /v:off /s /c \"\"C:\\Program Files (x86)\\h.cmd\" get\"");

  struct Case {
    std::string path;
    std::string arg;
  } refused[] = {
      {"C:\\a\\h.cmd", "x&calc"}, {"C:\\a\\h.cmd", "%PATH%"}, {"C:\\a\\h.cmd", "a b"},
      {"C:\\a\\h.cmd", "\"x\""},  {"C:\\a\\h.cmd", ""},       {"C:\\a\\h.cmd", "x^y"},
      {"C:\\100%\\h.cmd", "get"}, {"C:\\a\"b\\h.cmd", "get"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path + " " + c.arg);
    EXPECT_FALSE(BatchCommandLineWindows(c.path, {c.arg}).has_value());
  }
}

}  // namespace
}  // namespace platform::process::internal
