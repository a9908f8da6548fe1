/*
 * Tests the path helpers of container.h with no registry involved: EntryPointFor for each image
 * operating system under both hosts' path rules, then ArchivePath and BaseImageFor. Record builds
 * a BuildRecord whose destination fields are fixed, so only the scanner's entry point, source
 * folder and OSType vary between cases. Each table row runs under SCOPED_TRACE, so a failure names
 * its case.
 */
#include "container/container.h"

#include <gtest/gtest.h>

namespace container {
namespace {

namespace path = platform::path;

// The destination fields stay fixed: container_destination_path "/opt/project" supplies the Linux
// entry point's directory, and "/tmp/x" plus "project.tar.gz" give ArchivePath's expected
// "/tmp/x/project.tar.gz".
BuildRecord Record(std::string entry_point, std::string source_folder, std::string os_type) {
  BuildRecord t;
  t.ue_scanner.entry_point_path = std::move(entry_point);
  t.ue_scanner.source_folder = std::move(source_folder);
  t.ue_scanner.os_type = std::move(os_type);
  t.container_destination_path = "/opt/project";
  t.destination_folder = "/tmp/x";
  t.destination_file = "project.tar.gz";
  return t;
}

TEST(EntryPointTest, ByTheImagesOperatingSystem) {
  struct Case {
    const char* name;
    std::string os;
    BuildRecord record;
    path::Rules rules;
    std::vector<std::string> want;
  };
  // The os argument is the configuration's declared system, in lower case, and it alone picks the
  // rule. The last case's source folder ends in a backslash and still gives C:\UE\Game\..., so a
  // trailing separator on the folder does not change the result.
  const std::vector<Case> cases = {
      {"linux: the launch script's file name under the project directory", "linux",
       Record("/pkg/LinuxNoEditor/Game.sh", "/pkg/LinuxNoEditor", "Linux"), path::Unix(),
       {"/usr/bin/entrypoint.sh", "/opt/project/Game.sh"}},
      {"linux package on a Windows host", "linux",
       Record("C:\\pkg\\LinuxNoEditor\\Game.sh", "C:\\pkg\\LinuxNoEditor", "Linux"), path::Windows(),
       {"/usr/bin/entrypoint.sh", "/opt/project/Game.sh"}},
      {"windows: the relative path under C:\\UE, whatever the project directory", "windows",
       Record("Game\\Binaries\\Win64\\Game-Cmd.exe", "C:\\pkg\\WindowsNoEditor", "Win64"), path::Windows(),
       {"C:\\UE\\Game\\Binaries\\Win64\\Game-Cmd.exe"}},
      {"windows record read on a Linux host", "windows",
       Record("Game\\Binaries\\Win64\\Game-Cmd.exe", "/pkg/WindowsNoEditor", "Win64"), path::Unix(),
       {"C:\\UE\\Game\\Binaries\\Win64\\Game-Cmd.exe"}},
      // A named entry point is absolute; it counts from the archived folder
      // (C:\UE\C:\pkg\Game.exe could never start).
      {"windows: an absolute entry point inside the source folder", "windows",
       Record("C:\\pkg\\WindowsNoEditor\\Game.exe", "C:\\pkg\\WindowsNoEditor", "Win64"), path::Windows(),
       {"C:\\UE\\Game.exe"}},
      {"windows: an absolute entry point deeper down", "windows",
       Record("C:\\pkg\\WindowsNoEditor\\Game\\Binaries\\Win64\\Game-Cmd.exe", "C:\\pkg\\WindowsNoEditor\\",
              "Win64"),
       path::Windows(), {"C:\\UE\\Game\\Binaries\\Win64\\Game-Cmd.exe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EntryPointFor(c.os, c.record, c.rules);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // Matching is exact: "Linux", the OSType spelling, fails like "darwin" and the empty string,
  // even though the record's os_type is "Linux".
  for (const char* os : {"", "Linux", "darwin"}) {
    auto got = EntryPointFor(os, Record("/pkg/Game.sh", "/pkg", "Linux"), path::Unix());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "unhandled OS type");
  }
}

TEST(ContainerTest, ArchivePathAndBaseImage) {
  // Backslashes only where the host's rules have them: /tmp/x/project.tar.gz
  // is a real file on a Linux host, \tmp\x\project.tar.gz is not.
  EXPECT_EQ(ArchivePath(Record("", "", ""), path::Unix()), "/tmp/x/project.tar.gz");
  BuildRecord w = Record("", "", "");
  // Under Windows rules, forward slashes in the folder come out as backslashes: C:/work/.temp
  // joined with project.tar.gz gives C:\work\.temp\project.tar.gz.
  w.destination_folder = "C:/work/.temp";
  EXPECT_EQ(ArchivePath(w, path::Windows()), "C:\\work\\.temp\\project.tar.gz");

  struct Case {
    std::string os_type, override_ref, os, reference;
  };
  // An override replaces only the reference and leaves the platform to the OSType. An unknown
  // OSType, "" or "Mac", gives an empty os and the override as the reference, empty included.
  const Case cases[] = {
      {"Linux", "", "linux", "vantorel/quorvane-base:linux"},
      {"Win64", "", "windows", "vantorel/quorvane-base:windows"},
      {"Linux", "myreg:5000/base:1", "linux", "myreg:5000/base:1"},
      {"", "", "", ""},
      {"Mac", "x/y:z", "", "x/y:z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os_type + " " + c.override_ref);
    BaseImage b = BaseImageFor(c.os_type, c.override_ref);
    EXPECT_EQ(b.platform.os, c.os);
    // Every case, including the unknown OSTypes, expects amd64.
    EXPECT_EQ(b.platform.architecture, "amd64");
    EXPECT_EQ(b.reference, c.reference);
  }
}

}  // namespace
}  // namespace container
