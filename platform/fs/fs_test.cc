/*
 * Tests the file-system layer against the host: Walk's order, SkipDir and SkipAll, and how it
 * delivers errors; file operations and their error messages; Match's pattern table under Unix and
 * Windows rules; Glob; and TryLockFile's exclusion within one process and across processes. Each
 * test works in its own TempDir. FailingListFs wraps Default() to make the listing of one
 * directory fail. WalkAll and Render turn a whole walk into one string such as ".:d a:f ", so a
 * single expectation can compare it. Checks that rely on symlinks or POSIX modes are made
 * conditional on the host.
 */
#include "platform/fs/fs.h"
#include "platform/fs/lock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/common/common.h"
#include "testsupport/fakeprogram/fakeprogram.h"

namespace platform::fs {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// A file system whose listing of one directory fails.
class FailingListFs : public FileSystemWrapper {
 public:
  // Only the exact path string bad_ fails, with an open-style EACCES error that renders as
  // "permission denied"; every other path is passed through to Default().
  FailingListFs(std::string bad) : FileSystemWrapper(Default()), bad_(std::move(bad)) {}
  Result<std::vector<std::string>> ReadDirNames(std::string_view p) override {
    if (p == bad_) return Unexpected(ErrnoPathError("open", std::string(p), EACCES));
    return FileSystemWrapper::ReadDirNames(p);
  }

 private:
  std::string bad_;
};

// One call of the walk callback: the path relative to the root, a kind letter, and the error
// message, which is empty when there is none.
struct Visit {
  std::string rel;
  char kind;  // d, f, l, or ! for an error
  std::string err;
};

// Walks under the host's rules (those of the temporary folders' paths);
// the relative paths are given with slashes.
std::vector<Visit> WalkAll(FileSystem& fs, const std::string& root, const WalkFunc& extra = nullptr) {
  std::vector<Visit> seen;
  Status walked = Walk(fs, path::Host(), root, [&](const std::string& p, const FileInfo* info, const Error& e) {
    // The root itself renders as "."; other paths drop the root and one separator and are turned
    // into slashes. Example: root "/t/x" and p "/t/x/b/a" give "b/a" on any host.
    std::string rel = p.size() > root.size() ? path::Host().ToSlash(p.substr(root.size() + 1)) : ".";
    // A missing FileInfo means the walk had only an error to hand over. A directory whose listing
    // failed still has its info, so it shows as 'd' with the error attached.
    char kind = !info ? '!' : info->IsDir() ? 'd' : info->IsSymlink() ? 'l' : 'f';
    seen.push_back({rel, kind, e.Message()});
    // The extra callback's status is what Walk sees, so tests can inject SkipDir or SkipAll here.
    return extra ? extra(p, info, e) : Ok();
  });
  // Callback results such as SkipDir must not escape the walk; only a real failure would make this
  // expectation fail.
  EXPECT_TRUE(walked) << walked.error().Message();
  return seen;
}

std::string Render(const std::vector<Visit>& v) {
  std::string out;
  // Format "rel:kind(err) ", with a trailing space after each entry, which the expected strings
  // repeat.
  for (const auto& x : v) out += x.rel + ":" + x.kind + (x.err.empty() ? "" : "(" + x.err + ")") + " ";
  return out;
}

TEST(WalkTest, OrderLinksAndSkip) {
  TempDir dir;
  WriteFile(dir.Join("b/z"), "z");
  WriteFile(dir.Join("b/a"), "a");
  // Listings are in byte order, so the uppercase "Z" comes before "a.txt".
  WriteFile(dir.Join("Z"), "upper sorts first");
  WriteFile(dir.Join("a.txt"), "x");
  WriteFile(dir.Join("c/inner/f"), "f");
  // Windows allows links only with a privilege (wine not at all).
  const std::string link = testsupport::TrySymlink(dir.Join("c"), dir.Join("link")) ? "link:l " : "";
  // The link shows as 'l' with no children, so Walk does not follow it into c. It comes last
  // because "link" sorts after "c".
  EXPECT_EQ(Render(WalkAll(Default(), dir.path())), ".:d Z:f a.txt:f b:d b/a:f b/z:f c:d c/inner:d c/inner/f:f " + link);

  // SkipDir on a directory skips its contents; on a file, the rest of its directory.
  auto skip = [](const std::string& p, const FileInfo*, const Error&) -> Status {
    // SkipDir on directory b drops b/a and b/z, and on c/inner drops c/inner/f; the walk then goes
    // on with the siblings.
    if (path::Host().Base(p) == "b" || path::Host().Base(p) == "inner") return Unexpected(SkipDir);
    return Ok();
  };
  EXPECT_EQ(Render(WalkAll(Default(), dir.path(), skip)), ".:d Z:f a.txt:f b:d c:d c/inner:d " + link);
  auto skip_file = [](const std::string& p, const FileInfo*, const Error&) -> Status {
    // SkipDir returned for the file a ends the listing of b, so b/z is never visited.
    if (path::Host().Base(p) == "a") return Unexpected(SkipDir);
    return Ok();
  };
  EXPECT_EQ(Render(WalkAll(Default(), dir.Join("b"), skip_file)), ".:d a:f ");

  int count = 0;
  Status all = Walk(Default(), path::Host(), dir.path(), [&](const std::string&, const FileInfo*, const Error&) -> Status {
    // The third visit is ".", "Z", then "a.txt" under the order above; SkipAll stops there and
    // Walk still reports success.
    if (++count == 3) return Unexpected(SkipAll);
    return Ok();
  });
  EXPECT_TRUE(all);
  EXPECT_EQ(count, 3);
}

TEST(WalkTest, ErrorsGoToTheCallback) {
  TempDir dir;
  WriteFile(dir.Join("a/f"), "f");
  WriteFile(dir.Join("b"), "b");
  // Listing a fails, yet a is still visited with its info and the error, and a/f is not.
  FailingListFs fs(dir.Join("a"));
  // The directory is reported with its listing error, and its contents are not visited.
  EXPECT_EQ(Render(WalkAll(fs, dir.path())),
            ".:d a:d(open " + (dir.Join("a")) + ": permission denied) b:f ");

  // A missing root is handed over without information; the callback's error ends the walk.
  Error stop = Error::New("stop");
  // The missing root yields exactly one callback with no info and the lstat error; whatever the
  // callback returns, other than a skip, becomes Walk's result.
  Status walked = Walk(Default(), path::Host(), dir.Join("missing"), [&](const std::string&, const FileInfo* info, const Error& e) -> Status {
    EXPECT_EQ(info, nullptr);
    EXPECT_TRUE(IsNotExist(e));
    EXPECT_THAT(e.Message(), ::testing::StartsWith("lstat " + dir.Join("missing") + ": "));
#ifndef _WIN32
    EXPECT_EQ(e.Message(), "lstat " + (dir.Join("missing")) + ": no such file or directory");
#endif
    return Unexpected(stop);
  });
  // SameAs checks that it is the very error the callback returned, not just an equal message.
  EXPECT_TRUE(ErrorOf(walked).SameAs(stop));
}

TEST(FileSystemTest, InfoFilesAndErrors) {
  TempDir dir;
  FileSystem& fs = Default();
  {
    auto f = fs.Create(dir.Join("new"));
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_TRUE((*f)->Write("hello"));
    ASSERT_TRUE((*f)->Close());
  }
  // The setuid bit 04000 is included to show that the POSIX side keeps the upper mode bits (mode &
  // 07777).
  ASSERT_TRUE(fs.Chmod(dir.Join("new"), 04755));
  auto info = fs.Stat(dir.Join("new"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "new");
  EXPECT_EQ(info->size, 5);
#ifdef _WIN32
  EXPECT_EQ(info->mode, 0666u);  // only the owner's write bit counts
#else
  EXPECT_EQ(info->mode, 04755u);
#endif
  EXPECT_TRUE(info->IsRegular());
  EXPECT_GT(info->mtime_sec, 0);

  // The expected names are in sorted order: optionally "ln", then the temporary file's name
  // (inserted later), then "x". "new" is gone by the time of the listing.
  std::vector<std::string> want_names = {"x"};
  if (testsupport::TrySymlink("new", dir.Join("ln"))) {
    auto l = fs.Lstat(dir.Join("ln"));
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->IsSymlink());
    EXPECT_EQ(l->link_target, "new");
    EXPECT_TRUE(fs.Stat(dir.Join("ln"))->IsRegular());
    want_names.insert(want_names.begin(), "ln");
  }

  // Create truncates; a read gives the data, then EOF.
  { ASSERT_TRUE((*fs.Create(dir.Join("new")))->Write("hi")); }
  {
    // Closed before the rename below: Windows does not replace an open file.
    auto r = fs.Open(dir.Join("new"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*io::ReadAll(**r), "hi");
  }

  auto missing = fs.Open(dir.Join("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
#ifndef _WIN32
  EXPECT_EQ(missing.error().Message(), "open " + (dir.Join("nope")) + ": no such file or directory");
#endif
  // kExclusive on an existing file must fail as an already-exists error, not open it.
  auto excl = fs.OpenFile(dir.Join("new"), kWriteOnly | kCreate | kExclusive, 0644);
  ASSERT_FALSE(excl);
  EXPECT_TRUE(IsExist(excl.error()));

  ASSERT_TRUE(fs.MkdirAll(dir.Join("x/y/z"), 0777));
  // Repeating the call on an existing directory is a no-op success.
  ASSERT_TRUE(fs.MkdirAll(dir.Join("x/y/z"), 0777));
  // "new" is a regular file, so no directory can be made beneath it.
  EXPECT_FALSE(fs.MkdirAll(dir.Join("new/sub"), 0777));

  auto t1 = fs.CreateTemp(dir.path(), "tmp-*.part");
  auto t2 = fs.CreateTemp(dir.path(), "tmp-*.part");
  ASSERT_TRUE(t1 && t2);
  // Two temporaries from one pattern get different random parts in place of '*'.
  EXPECT_NE((*t1)->Name(), (*t2)->Name());
  EXPECT_TRUE((*t1)->Name().ends_with(".part"));
#ifndef _WIN32
  EXPECT_EQ((*t1)->Stat()->mode, 0600u);
#endif
  // Closed first: Windows keeps the name of an open file that is removed.
  ASSERT_TRUE((*t1)->Close());
  ASSERT_TRUE(fs.Rename((*t1)->Name(), dir.Join("new")));  // replaces
  // The rename replaced the file holding "hi" with the empty temporary, hence size 0.
  EXPECT_EQ(fs.Stat(dir.Join("new"))->size, 0);
  ASSERT_TRUE(fs.Remove(dir.Join("new")));
  // Removing a second time must report not-exist.
  EXPECT_TRUE(IsNotExist(fs.Remove(dir.Join("new")).error()));

  auto listing = ListDir(fs, dir.path());
  ASSERT_TRUE(listing);
  std::vector<std::string> names;
  for (const auto& i : *listing) names.push_back(i.name);
  // The temporary's name relative to dir goes just before "x": "tmp-" sorts after "ln" and before
  // "x".
  want_names.insert(want_names.end() - 1, (*t2)->Name().substr(dir.path().size() + 1));
  EXPECT_EQ(names, want_names);
}

TEST(MatchTest, Table) {
  struct Case {
    bool windows;
    std::string pattern, name;
    bool want;
    bool bad;
  };
  // Under Unix rules, case matters, '*' and '?' never match '/', and a backslash escapes the next
  // character, so a lone trailing "\\" is a syntax error. Under Windows rules the backslash is a
  // separator. For bad cases, want is ignored.
  const Case cases[] = {
      {false, "*.exe", "Game.exe", true, false},
      {false, "*.exe", "Game.EXE", false, false},
      {false, "*.exe", "Tool.exe.config", false, false},
      {false, "*.exe", "dir/Game.exe", false, false},
      {false, "a*b*c", "abxbc", true, false},
      {false, "a?c", "abc", true, false},
      {false, "a?c", "a/c", false, false},
      {false, "[a-c]x", "bx", true, false},
      {false, "[^a-c]x", "bx", false, false},
      {false, "\\*", "*", true, false},
      {false, "\\", "x", false, true},
      {false, "[", "a", false, true},
      {false, "[]", "a", false, true},
      {false, "a[", "x", false, true},  // reported even after a mismatch
      {false, "*x[", "ab", false, true},
      {false, "[x-]", "x", false, true},
      {false, "日*", "日本", true, false},
      {true, "C:\\pkg\\*\\Binaries\\Win64\\*.exe", "C:\\pkg\\Game\\Binaries\\Win64\\Game.exe", true, false},
      {true, "*.exe", "dir\\Game.exe", false, false},
      {true, "\\*", "\\a", true, false},  // backslash is a separator, not an escape
      {true, "[\\]", "\\", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.name);
    auto m = Match(c.windows ? path::Windows() : path::Unix(), c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(m);
      // A bad pattern reports the shared ErrBadPattern, and its message is exact.
      EXPECT_TRUE(m.error().SameAs(ErrBadPattern));
      EXPECT_EQ(m.error().Message(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(m) << m.error().Message();
      EXPECT_EQ(*m, c.want);
    }
  }
}

TEST(GlobTest, Matches) {
  TempDir dir;
  WriteFile(dir.Join("Game/Binaries/Win64/Game.exe"), "");
  WriteFile(dir.Join("Game/Binaries/Win64/Game-Cmd.exe"), "");
  WriteFile(dir.Join("Game/Binaries/Win64/Game.pdb"), "");
  WriteFile(dir.Join("Engine/Binaries/Win64/a.exe"), "");
  auto m = Glob(Default(), path::Host(), dir.Join("Game/Binaries/Win64/*.exe"));
  ASSERT_TRUE(m);
  // The results come sorted: "Game-Cmd.exe" precedes "Game.exe" because '-' (0x2D) is below '.'
  // (0x2E). The .pdb file is left out.
  EXPECT_EQ(*m, (std::vector<std::string>{dir.Join("Game/Binaries/Win64/Game-Cmd.exe"), dir.Join("Game/Binaries/Win64/Game.exe")}));
  m = Glob(Default(), path::Host(), dir.Join("*/Binaries/Win64/*.exe"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 3u);
  // The wildcard also works in a directory component; "Engine" sorts before "Game", so its match
  // comes first.
  EXPECT_EQ(m->front(), dir.Join("Engine/Binaries/Win64/a.exe"));
  // A pattern under a missing directory gives an empty result, not an error.
  EXPECT_TRUE(Glob(Default(), path::Host(), dir.Join("missing/*.exe"))->empty());
  // A pattern with no wildcards yields the path itself when it exists.
  EXPECT_EQ(*Glob(Default(), path::Host(), dir.Join("Game")), std::vector<std::string>{dir.Join("Game")});
  auto bad = Glob(Default(), path::Host(), dir.Join("G[ame/*.exe"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().SameAs(ErrBadPattern));
}

// Two locks exclude each other (also two of one process), a released lock
// can be taken again, and the file stays for the next taker.
TEST(FileLockTest, TakenOnceReleasedByItsOwner) {
  TempDir dir;
  const std::string path = dir.Join("folder.lock");
  {
    auto held = TryLockFile(path);
    ASSERT_TRUE(held) << held.error().Message();
    EXPECT_EQ((*held)->Name(), path);
    // The lock is tried twice, so a refused attempt does not disturb the held lock, even within
    // the same process.
    for (int i = 0; i < 2; ++i) {
      auto again = TryLockFile(path);
      ASSERT_FALSE(again);
      EXPECT_TRUE(Is(again.error(), ErrLocked));
      EXPECT_EQ(again.error().Message(), "lock " + path + ": locked by another process");
    }
  }
  // Releasing leaves the empty lock file in place, and it can be taken again at once.
  EXPECT_TRUE(testsupport::Exists(path));
  auto retaken = TryLockFile(path);
  ASSERT_TRUE(retaken) << retaken.error().Message();
  EXPECT_EQ(testsupport::ReadFile(path), "");

  // A lock in a missing folder fails as not-exist rather than as locked; TryLockFile does not
  // create the folder.
  auto missing_folder = TryLockFile(dir.Join("missing/folder.lock"));
  ASSERT_FALSE(missing_folder);
  EXPECT_TRUE(IsNotExist(missing_folder.error())) << missing_folder.error().Message();
  EXPECT_FALSE(Is(missing_folder.error(), ErrLocked));
}

// Against another process: while it holds the lock ours is refused with the
// same error, and when it ends, however it ends (its lock released on the
// way out, or killed holding it), the lock can be taken at once.
TEST(FileLockTest, HeldByAnotherProcessUntilItEnds) {
  TempDir dir;
  const std::string path = dir.Join(".podwright.lock");
  // The holder ends once by exiting normally and once by dying while it holds the lock.
  for (const std::string end : {"exit", "die"}) {
    SCOPED_TRACE(end);
    const std::string held = dir.Join(end + ".held"), release = dir.Join(end + ".release");
    // The test waits for the held file to appear, then writes the release file to let the holder
    // go on and end the way "end" names.
    const std::string holder = testsupport::fakeprogram::WriteWithDescription(
        dir.Join("holder-" + end),
        {{"kind", "lock-holder"}, {"path", path}, {"held", held}, {"release", release}, {"end", end}});
    testsupport::RunResult result;
    // The flag is atomic because the waiting loop reads it while the runner thread sets it.
    std::atomic<bool> ended = false;
    std::thread run([&] {
      result = testsupport::Run({holder});
      ended = true;
    });
    {
      // The holder goes on (and the thread ends) however this block ends.
      struct Release {
        const std::string& path;
        std::thread& run;
        ~Release() {
          testsupport::TryWriteFile(path, "").IgnoreError();
          run.join();
        }
      } release_at_end{release, run};
      // The wait is at most 6000 × 10 ms, about 60 s, and stops early if the holder has already
      // ended.
      for (int i = 0; i < 6000 && !ended && !testsupport::Exists(held); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // result is read only if the holder has ended; otherwise the runner thread may still be
      // writing it.
      ASSERT_TRUE(testsupport::Exists(held)) << "the holder did not take the lock: " << (ended ? result.out : "");
      auto refused = TryLockFile(path);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(Is(refused.error(), ErrLocked));
      EXPECT_EQ(refused.error().Message(), "lock " + path + ": locked by another process");
    }
    // The thread was joined at the end of the block, so result is complete here.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    if (end == "exit") {
      EXPECT_EQ(result.exit_code, 0);
    } else {
      EXPECT_NE(result.exit_code, 0);
    }
    // Whichever way the holder ended, its lock must be free right away.
    auto next = TryLockFile(path);
    EXPECT_TRUE(next) << next.error().Message();
  }
}

}  // namespace
}  // namespace platform::fs
