/*
 * Table tests of each Rules operation under both the Unix and the Windows rules, whatever the
 * build host. On Windows builds, they also check that Host() makes paths absolute the way
 * GetFullPathNameW does from inside a temporary directory.
 */
#include "platform/path/path.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/win32.h"
#include "testsupport/common/common.h"
#endif

namespace platform::path {
namespace {

struct Case {
  std::string in, want;
};

TEST(PathTest, Clean) {
  const Case unix_cases[] = {
      {"", "."},          {"/", "/"},       {"a//b", "a/b"},        {"a/./b/", "a/b"},  {"/../a", "/a"},
      {"a/../..", ".."},  {"../a/..", ".."}, {"a/b/../../c", "c"},   {"./", "."},        {"/a/b/..", "/a"},
      {"a\\b", "a\\b"},   {"..//x/.", "../x"},
  };
  // Under Unix rules a backslash is an ordinary name character, so "a\b" is left alone.
  for (const auto& c : unix_cases) {
    SCOPED_TRACE("unix " + c.in);
    EXPECT_EQ(Rules::Unix().Clean(c.in), c.want);
  }
  const Case win_cases[] = {
      {"", "."},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"C:/work//project/", "C:\\work\\project"},
      {"C:\\work/project\\..\\x", "C:\\work\\x"},
      {"a/b\\c", "a\\b\\c"},
      {"\\..\\a", "\\a"},
      {"C:..\\a", "C:..\\a"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"//host/share/x/../y", "\\\\host\\share\\y"},
      {"x/../c:", ".\\c:"},
  };
  // "C:" with nothing after it becomes "C:.", and "x/../c:" gains ".\" so the result does not read
  // as a volume name.
  for (const auto& c : win_cases) {
    SCOPED_TRACE("windows " + c.in);
    EXPECT_EQ(Rules::Windows().Clean(c.in), c.want);
  }
}

TEST(PathTest, Join) {
  const Rules u = Rules::Unix(), w = Rules::Windows();
  EXPECT_EQ(u.Join({"a", "b"}), "a/b");
  EXPECT_EQ(u.Join({"", ""}), "");
  EXPECT_EQ(u.Join({"", "a"}), "a");
  // The empty last element is skipped. "/x//../y" then cleans to "/y".
  EXPECT_EQ(u.Join({"/x/", "../y", ""}), "/y");
  EXPECT_EQ(u.Join({"C:\\work", "project"}), "C:\\work/project");  // backslash is a name character
  EXPECT_EQ(w.Join({"C:\\work", "project"}), "C:\\work\\project");
  EXPECT_EQ(w.Join({"C:\\work\\", "\\project"}), "C:\\work\\project");
  EXPECT_EQ(w.Join({"C:", "f"}), "C:f");
  EXPECT_EQ(w.Join({"C:", "\\f"}), "C:\\f");
  // The first element "\" is kept. The leading backslash of "\host" is stripped because last is a
  // separator, so only one backslash leads the result.
  EXPECT_EQ(w.Join({"\\", "\\host", "share"}), "\\host\\share");  // no UNC from parts
  EXPECT_EQ(w.Join({"", "", "a"}), "a");
  EXPECT_EQ(w.Join({"Binaries", "Win64"}), "Binaries\\Win64");
}

TEST(PathTest, BaseDirSplitExt) {
  const Rules u = Rules::Unix(), w = Rules::Windows();
  struct Row {
    Rules rules;
    std::string in, base, dir, split_dir, split_file;
  };
  const Row rows[] = {
      {u, "", ".", ".", "", ""},
      {u, "/", "/", "/", "/", ""},
      {u, "/a/b/", "b", "/a/b", "/a/b/", ""},
      {u, "/a/b", "b", "/a", "/a/", "b"},
      {u, "b", "b", ".", "", "b"},
      {u, "a\\b", "a\\b", ".", "", "a\\b"},
      {w, "C:\\a\\b.exe", "b.exe", "C:\\a", "C:\\a\\", "b.exe"},
      {w, "C:/a/b", "b", "C:\\a", "C:/a/", "b"},
      {w, "C:\\", "\\", "C:\\", "C:\\", ""},
      {w, "C:x", "x", "C:.", "C:", "x"},
      {w, "\\\\h\\s\\f", "f", "\\\\h\\s\\", "\\\\h\\s\\", "f"},
      {w, "\\\\h\\s", "\\", "\\\\h\\s", "\\\\h\\s", ""},
  };
  // Each row checks Base, Dir and Split together. Split keeps separators as given, while Dir
  // cleans them, as the "C:/a/b" row shows.
  for (const auto& r : rows) {
    SCOPED_TRACE((r.rules.windows() ? "windows " : "unix ") + r.in);
    EXPECT_EQ(r.rules.Base(r.in), r.base);
    EXPECT_EQ(r.rules.Dir(r.in), r.dir);
    auto [d, f] = r.rules.Split(r.in);
    EXPECT_EQ(d, r.split_dir);
    EXPECT_EQ(f, r.split_file);
  }
  // Only the last element's final dot counts: ".gz", not ".tar.gz".
  EXPECT_EQ(u.Ext("a/b.tar.gz"), ".gz");
  EXPECT_EQ(u.Ext("a.b/c"), "");
  EXPECT_EQ(w.Ext("a.b\\c"), "");
}

TEST(PathTest, AbsAndVolumes) {
  const Rules u = Rules::Unix(), w = Rules::Windows();
  EXPECT_TRUE(u.IsAbs("/a"));
  EXPECT_FALSE(u.IsAbs("a"));
  EXPECT_FALSE(u.IsAbs("C:\\a"));
  EXPECT_TRUE(w.IsAbs("C:\\a"));
  EXPECT_TRUE(w.IsAbs("c:/a"));
  EXPECT_FALSE(w.IsAbs("C:a"));
  EXPECT_FALSE(w.IsAbs("\\a"));
  EXPECT_TRUE(w.IsAbs("\\\\host\\share\\a"));
  EXPECT_EQ(w.VolumeName("C:\\x"), "C:");
  EXPECT_EQ(w.VolumeName("\\\\host\\share\\x"), "\\\\host\\share");
  EXPECT_EQ(w.VolumeName("\\\\host"), "");
  EXPECT_EQ(u.VolumeName("C:\\x"), "");

  EXPECT_EQ(u.Abs("pkg/../game", "/work"), "/work/game");
  EXPECT_EQ(u.Abs("/opt//x/", "/work"), "/opt/x");
  EXPECT_EQ(w.Abs("pkg", "C:\\work"), "C:\\work\\pkg");
  EXPECT_EQ(w.Abs("D:\\pkg\\", "C:\\work"), "D:\\pkg");
  EXPECT_EQ(w.Abs("\\pkg", "C:\\work"), "C:\\pkg");
  // The drive letter matches despite its case, so the path resolves against the working directory.
  EXPECT_EQ(w.Abs("c:pkg", "C:\\work"), "C:\\work\\pkg");
  // On a drive other than the working directory's, the path resolves against that drive's root.
  EXPECT_EQ(w.Abs("D:pkg", "C:\\work"), "D:\\pkg");

  EXPECT_EQ(w.ToSlash("C:\\a\\b"), "C:/a/b");
  EXPECT_EQ(u.ToSlash("a\\b"), "a\\b");
  EXPECT_EQ(w.FromSlash("C:/work/.temp"), "C:\\work\\.temp");
  EXPECT_EQ(u.FromSlash("a/b"), "a/b");
}

#ifdef _WIN32
// The host's own answer: GetFullPathNameW, which resolves against the
// process's working directory (and a drive's own one for "D:x").
std::string HostFullPath(const std::string& p) {
  std::wstring wide = *win32::Widen(p);
  // The buffer is 32768 wide characters. The returned count, which leaves out the terminator when
  // the path fits, trims the buffer.
  std::wstring buf(32768, L'\0');
  DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
  buf.resize(n);
  return win32::Narrow(buf);
}

// Host() is the Windows rules on Windows, and they make paths absolute as
// Windows does: relative, rooted, drive-relative, forward slashes and dots.
TEST(PathTest, HostRulesAgreeWithWindows) {
  const Rules h = Host();
  ASSERT_TRUE(h.windows());
  testsupport::TempDir dir;
  testsupport::ScopedChdir cwd(dir.path());
  // After the change of directory, "." resolves to the temporary directory, and wd serves both as
  // the rules' working directory and as the source of the drive.
  const std::string wd = HostFullPath(".");
  const std::string drive = wd.substr(0, 2);
  // A drive other than the working directory's that has no working
  // directory of its own (no "=X:" variable): its root.
  const std::string other = drive == "Q:" ? "R:" : "Q:";
  // The list covers relative, rooted, drive-relative and UNC paths, mixed separators, and "." and
  // ".." elements.
  for (const std::string& p : {std::string("pkg"), std::string("pkg\\..\\game"), std::string("a/b\\c"),
                               std::string("\\opt\\x"), std::string("\\opt//x"), drive + "pkg", drive + "..\\pkg",
                               other + "pkg", other + "\\a\\.\\b", std::string("\\\\host\\share\\a\\..\\b")}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(h.Abs(p, wd), HostFullPath(p));
  }
  // Join prints forward slashes as backslashes, and Dir accepts a forward slash before the last
  // element.
  EXPECT_EQ(h.Join({wd, "a/b"}), wd + "\\a\\b");
  EXPECT_EQ(h.Base(wd + "\\Game.exe"), "Game.exe");
  EXPECT_EQ(h.Dir(wd + "/Game.exe"), wd);
}
#endif

}  // namespace
}  // namespace platform::path
