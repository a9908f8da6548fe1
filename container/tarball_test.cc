/*
 * Tests Tarball::Create end to end on real temporary folders. They check archive listings,
 * headers, digests, progress text and log lines, the failure paths, and the result.json record.
 * CreateArchive fills a Tarball from a Call and captures log and progress into an Outcome. Its
 * fake destination lookup records each OSType it is asked for and answers "/opt/project" for Linux
 * and "/UE" for Win64. Settle and SetTime pin modes and times so listings are exact. FaultyFs and
 * FailingCompressor inject failures at listing, reading, writing, closing and compression.
 * Archives are inspected through a JSON tar listing and through the gzip and tar command-line
 * tools.
 */
#include "container/tarball.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "testsupport/common/common.h"
#include "testsupport/packages/packages.h"
#include "testsupport/tarcheck/tarcheck.h"

namespace container {
namespace {

namespace fs = platform::fs;
namespace io = platform::io;
namespace stdfs = std::filesystem;
using platform::Result;
using platform::Status;
using testsupport::ReadFile;
using testsupport::RunShell;
using testsupport::ShellQuote;
using testsupport::TempDir;
using testsupport::WriteFile;

// The pax record value every Windows item must carry, compared as text.
constexpr std::string_view kSecurityDescriptor =
    "AQAAgBQAAAAkAAAAAAAAAAAAAAABAgAAAAAABSAAAAAhAgAAAQIAAAAAAAUgAAAAIQIAAA==";
// Every item of a test package is dated kTime plus 0.7 seconds.
constexpr int64_t kTime = 1600000000;
constexpr int32_t kTimeNsec = 700000000;
// The fixed capture time behind kLogPrefix, so every log line starts with the same known text.
constexpr std::tm kNow = {.tm_sec = 5, .tm_min = 4, .tm_hour = 3, .tm_mday = 2, .tm_mon = 0, .tm_year = 124};
constexpr std::string_view kLogPrefix = "2024/01/02 03:04:05 ";

void SetTime(const std::string& p, int64_t sec, int32_t nsec) {
  timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  // Sets both access and modification time. AT_SYMLINK_NOFOLLOW dates a link itself, not its
  // target.
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Gives every folder of the tree mode 0755 and every item the test time, so
// that listings are exact whatever the umask and the clock.
void Settle(const std::string& root) {
  // The root goes in too, because the walk archives the package folder itself.
  std::vector<std::string> items{root};
  for (const auto& e : stdfs::recursive_directory_iterator(root)) items.push_back(e.path().string());
  for (const auto& p : items) {
    // symlink_status keeps a link to a folder from being taken as a folder, so permissions are
    // never changed through a link.
    if (stdfs::is_directory(stdfs::symlink_status(p))) stdfs::permissions(p, stdfs::perms(0755));
  }
  for (const auto& p : items) SetTime(p, kTime, kTimeNsec);
}

void MakeSocket(const std::string& p) {
  // Binding leaves a socket file at p that stays after the descriptor closes. The path has to fit
  // sun_path with its terminator.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(p.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

std::string Expand(std::string s, const std::string& dir) {
  // Replaces every "$DIR"; 4 is the length of that marker.
  for (size_t pos; (pos = s.find("$DIR")) != std::string::npos;) s.replace(pos, 4, dir);
  return s;
}

// One call of Create with a fake base image lookup that answers as the real
// one does for its two OSTypes.
struct Call {
  std::string source;
  std::string entry_point;
  std::string os_type;
  std::string dest_folder;
  // By default a call uses the host file system and rules, real gzip and the usual archive name.
  std::string dest_file = "project.tar.gz";
  fs::FileSystem* fs = &fs::Default();
  platform::path::Rules rules = platform::path::Host();
  CompressorFactory compressor = NewGzipCompressor;
};

struct Outcome {
  Tarball t;
  Status status;
  std::string log;
  std::string progress;
  std::vector<std::string> lookups;  // the OSTypes the lookup was asked for
};

Outcome CreateArchive(const Call& s) {
  // Only the folder, OSType and destination go into the Tarball. The entry point is passed to
  // Create, so an empty one makes it search.
  Outcome o;
  o.t.ue_scanner.source_folder = s.source;
  o.t.ue_scanner.os_type = s.os_type;
  o.t.destination_folder = s.dest_folder;
  o.t.destination_file = s.dest_file;
  io::StringWriter progress;
  TarballEnv env{
      .fs = s.fs,
      .rules = s.rules,
      .progress = &progress,
      .destination_dir = [&o](std::string_view os_type) -> Result<std::string> {
        // Each call is recorded so a test can tell whether Create got as far as the lookup. Other
        // OSTypes fail, as in the real lookup.
        o.lookups.emplace_back(os_type);
        if (os_type == "Linux") return "/opt/project";
        if (os_type == "Win64") return "/UE";
        return platform::Unexpected(platform::Errorf("unhandled container OS: {}", os_type));
      },
      .compressor = s.compressor,
  };
  // Captures with kNow so every line carries kLogPrefix.
  platform::log::ScopedCapture log(kNow);
  o.status = o.t.Create(s.entry_point, env);
  o.log = log.str();
  o.progress = progress.str();
  return o;
}

nlohmann::json List(const std::string& archive) {
  std::string err;
  nlohmann::json list = testsupport::tarcheck::List(archive, &err);
  // A listing failure fails the test and returns an empty array, so later checks report mismatches
  // instead of throwing.
  EXPECT_TRUE(list.is_array()) << err;
  return list.is_array() ? list : nlohmann::json::array();
}

std::vector<std::string> Names(const nlohmann::json& list) {
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e["name"]);
  return names;
}

// The progress text Create writes for total items: Progress(2) is "\t1/2\r\t2/2\r\n".
std::string Progress(size_t total) {
  std::string out;
  for (size_t i = 1; i <= total; ++i) out += fmt::format("\t{}/{}\r", i, total);
  return out + "\n";
}

// gzip accepts the file whole, and its header is the fixed one: no name, no
// comment, modification time 0, extra flags 0, operating system 255.
void ExpectFixedGzip(const std::string& archive) {
  auto r = RunShell("gzip -t " + ShellQuote(archive));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(archive).substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
}

// One expected archive entry. type is the tar type character: '0' regular, '2' symlink, '5'
// directory, '6' fifo.
struct Item {
  std::string name;
  char type;
  int mode;
  int64_t size = 0;
  std::string linkname = "";
};

void ExpectItems(const nlohmann::json& list, const std::vector<Item>& want, size_t first) {
  // The length is checked first, so an extra or missing entry fails before the fields are compared
  // from index first on.
  ASSERT_EQ(list.size(), first + want.size()) << list.dump(1);
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& got = list[first + i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got["name"], want[i].name);
    EXPECT_EQ(got["type"], std::string(1, want[i].type));
    // Mode mismatches also print the actual mode in octal, which is easier to read than decimal.
    EXPECT_EQ(got["mode"], want[i].mode) << std::oct << got["mode"].get<int>();
    EXPECT_EQ(got["size"], want[i].size);
    EXPECT_EQ(got["linkname"], want[i].linkname);
    // Owner names stay empty: the archive carries only numeric owners.
    EXPECT_EQ(got["uname"], "");
    EXPECT_EQ(got["gname"], "");
  }
}

TEST(TarballTest, LinuxPackage) {
  TempDir dir;
  const std::string pkg = dir.Join("pkg");
  const std::string script = testsupport::MakeLinuxPackage(pkg);
  // Beside the package's own files: a link, a pipe, a set-user-ID program and
  // another file named like the launch script.
  stdfs::create_symlink("Binaries/Linux/Game", pkg + "/Game/Current");
  ASSERT_EQ(mkfifo((pkg + "/Engine/pipe").c_str(), 0640), 0);
  WriteFile(pkg + "/Engine/Game.sh", "#!/bin/sh\n", 0644);
  WriteFile(pkg + "/Engine/helper", "x", 04755);
  Settle(pkg);
  // Only this file is 0.3 s past the second, so its time stays kTime while every other item rounds
  // up.
  SetTime(pkg + "/Manifest_NonUFSFiles.txt", kTime, 300000000);  // rounds down
  const std::string out = dir.Join("out/a/b");                     // missing, with its parents
  const std::string archive = out + "/project.tar.gz";

  // No entry point or OSType is given, so Create searches and finds the Linux script.
  Outcome o = CreateArchive({.source = pkg, .dest_folder = out});
  ASSERT_TRUE(o.status) << o.status.error().Message();

  const int64_t script_size = static_cast<int64_t>(stdfs::file_size(script));
  // Entries in name order within each folder, as the walk visits them. Both files named Game.sh
  // get 0777, and helper keeps its set-user-ID bit.
  const std::vector<Item> want = {
      {"/opt/project", '5', 0755},
      {"/opt/project/Engine", '5', 0755},
      {"/opt/project/Engine/Content", '5', 0755},
      {"/opt/project/Engine/Content/Misc", '5', 0755},
      {"/opt/project/Engine/Content/Misc/a.uasset", '0', 0644, 5},
      {"/opt/project/Engine/Game.sh", '0', 0777, 10},
      {"/opt/project/Engine/helper", '0', 04755, 1},
      {"/opt/project/Engine/pipe", '6', 0640},
      {"/opt/project/Game", '5', 0755},
      {"/opt/project/Game/Binaries", '5', 0755},
      {"/opt/project/Game/Binaries/Linux", '5', 0755},
      {"/opt/project/Game/Binaries/Linux/Game", '0', 0755, 12},
      {"/opt/project/Game/Content", '5', 0755},
      {"/opt/project/Game/Content/Paks", '5', 0755},
      {"/opt/project/Game/Content/Paks/Game.pak", '0', 0644, 4096},
      {"/opt/project/Game/Current", '2', 0777, 0, "Binaries/Linux/Game"},
      {"/opt/project/Game.sh", '0', 0777, script_size},
      {"/opt/project/Manifest_NonUFSFiles.txt", '0', 0644, 27},
  };
  nlohmann::json list = List(archive);
  ExpectItems(list, want, 0);
  for (const auto& e : list) {
    SCOPED_TRACE(e["name"].get<std::string>());
    EXPECT_EQ(e["uid"], 1000);
    EXPECT_EQ(e["gid"], 1000);
    // Rounding decides each time: 0.7 s past gives kTime + 1, the manifest's 0.3 s gives kTime.
    EXPECT_EQ(e["mtime"], e["name"] == "/opt/project/Manifest_NonUFSFiles.txt" ? kTime : kTime + 1);
    EXPECT_EQ(e["pax_headers"], nlohmann::json::object());
    EXPECT_EQ(e["own_pax"], false);
  }

  ExpectFixedGzip(archive);
  // The digests computed on the way are those of the file and of its
  // decompressed content.
  ASSERT_TRUE(o.t.archive_digests.has_value());
  // digest has to match sha256sum of the file on disk, and diff_id the hash of its decompressed
  // tar stream.
  EXPECT_EQ(o.t.archive_digests->digest.String(),
            "sha256:" + RunShell("sha256sum < " + ShellQuote(archive)).out.substr(0, 64));
  EXPECT_EQ(o.t.archive_digests->diff_id.String(),
            "sha256:" + RunShell("gunzip -c " + ShellQuote(archive) + " | sha256sum").out.substr(0, 64));
  EXPECT_EQ(o.t.archive_digests->size, static_cast<int64_t>(stdfs::file_size(archive)));
  // --numeric-owner and the UTC zone make the expected lines independent of the host's users and
  // time zone.
  auto gnu = RunShell("TZ=UTC tar --numeric-owner --full-time -tvzf " + ShellQuote(archive));
  EXPECT_EQ(gnu.exit_code, 0) << gnu.err;
  for (const std::string line : {"lrwxrwxrwx 1000/1000 ", "prw-r----- 1000/1000 ", "-rwsr-xr-x 1000/1000 ",
                                 "2020-09-13 12:26:41 /opt/project/Game/Current -> Binaries/Linux/Game\n"}) {
    EXPECT_NE(gnu.out.find(line), std::string::npos) << line << "\n" << gnu.out;
  }
  auto content =
      RunShell("tar -xOzf " + ShellQuote(archive) + " /opt/project/Game/Content/Paks/Game.pak 2>/dev/null");
  // Compared as a bool so that a failure prints only the size, not 4096 bytes.
  EXPECT_TRUE(content.out == std::string(4096, 'p')) << content.out.size() << " bytes";

  Tarball record;
  // root_path equals the package because the search started there.
  record.ue_scanner = {.entry_point_path = script, .root_path = pkg, .source_folder = pkg, .os_type = "Linux"};
  record.destination_folder = out;
  record.destination_file = "project.tar.gz";
  record.container_destination_path = "/opt/project";
  // Both counters equal the item count after a full walk. The digests are copied, being checked
  // above.
  record.file_count = record.current_file_number = static_cast<int64_t>(want.size());
  record.archive_digests = o.t.archive_digests;
  EXPECT_EQ(o.t, record);
  // The lookup is asked exactly once, for the OSType the search found.
  EXPECT_EQ(o.lookups, std::vector<std::string>{"Linux"});
  EXPECT_EQ(o.progress, Progress(want.size()));

  std::string log;
  // The search's own lines sit between "Running Pre Checks" and "Pre Checks run successfully".
  // Every line gets kLogPrefix below.
  for (const std::string& line : std::vector<std::string>{
           "Checking source folder for project files\n",
           "Running Pre Checks\n",
           "Preparing files\n",
           "Linux Script Found Checking contents of: " + script + "\n",
           "Binary exists in location: /Game/Binaries/Linux/Game\n",
           "Pre Checks run successfully\n",
           "\n",
           "Starting Image Build\n",
           "\n",
           "UE Package Folder: " + pkg + "\n",
           "Entrypoint script: " + script + "\n",
           "Destination folder: " + out + "\n",
           "Tarball location: " + archive + "\n",
           "OS Type: Linux\n",
           "\n",
           "Adding files from " + archive + "\n",
           "Temp File check\n",
           "Adding files to temp tarball\n",
           "Adding Files Completed\n",
       }) {
    log += std::string(kLogPrefix) + line;
  }
  EXPECT_EQ(o.log, log);
}

TEST(TarballTest, WindowsPackageUnderWindowsRules) {
  TempDir dir;
  testsupport::MakeWindowsPackage(dir.Join("pkg"));
  Settle(dir.Join("pkg"));
  WriteFile(dir.Join("out/project.tar.gz"), std::string(100000, 'x'));  // an older, longer archive
  // The drive file system serves "C:\" paths from the test folder, so C:\out is dir/out and the
  // archive is read back from there.
  testsupport::WindowsDriveFileSystem drive(dir.path());

  Outcome o = CreateArchive(
      {.source = "C:\\pkg", .dest_folder = "C:\\out", .fs = &drive, .rules = platform::path::Windows()});
  ASSERT_TRUE(o.status) << o.status.error().Message();

  const std::string archive = dir.Join("out/project.tar.gz");
  nlohmann::json list = List(archive);
  // The first two entries are the layout folders, with zero owner and time and no pax records.
  ASSERT_GE(list.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& e = list[i];
    EXPECT_EQ(e["name"], i == 0 ? "Files" : "Hives");
    EXPECT_EQ(e["type"], "5");
    EXPECT_EQ(e["mode"], 0555);
    EXPECT_EQ(e["uid"], 0);
    EXPECT_EQ(e["gid"], 0);
    EXPECT_EQ(e["mtime"], 0);
    EXPECT_EQ(e["pax_headers"], nlohmann::json::object());
    EXPECT_EQ(e["own_pax"], false);
  }
  // The slash join puts "Files" before the container path, giving "Files/UE/...". The launch
  // executable keeps 0644.
  const std::vector<Item> want = {
      {"Files/UE", '5', 0755},
      {"Files/UE/Engine", '5', 0755},
      {"Files/UE/Engine/Binaries", '5', 0755},
      {"Files/UE/Engine/Binaries/ThirdParty", '5', 0755},
      {"Files/UE/Engine/Binaries/ThirdParty/Ogg", '5', 0755},
      {"Files/UE/Engine/Binaries/ThirdParty/Ogg/Win64", '5', 0755},
      {"Files/UE/Engine/Binaries/ThirdParty/Ogg/Win64/libogg_64.dll", '0', 0644, 6},
      {"Files/UE/Game", '5', 0755},
      {"Files/UE/Game/Binaries", '5', 0755},
      {"Files/UE/Game/Binaries/Win64", '5', 0755},
      {"Files/UE/Game/Binaries/Win64/Game-Cmd.exe", '0', 0644, 15},  // no 0777 for Windows
      {"Files/UE/Game/Binaries/Win64/Game.exe", '0', 0644, 7},
      {"Files/UE/Game/Content", '5', 0755},
      {"Files/UE/Game/Content/Paks", '5', 0755},
      {"Files/UE/Game/Content/Paks/Game.pak", '0', 0644, 4096},
      {"Files/UE/Game.exe", '0', 0644, 11},
      {"Files/UE/Manifest_NonUFSFiles.txt", '0', 0644, 27},
  };
  ExpectItems(list, want, 2);
  // Windows items keep the sub-second time as a pax mtime record next to the security descriptor,
  // and own_pax marks these as the item's own records.
  const nlohmann::json pax = {{"MSWINDOWS.rawsd", kSecurityDescriptor}, {"mtime", "1600000000.7"}};
  for (size_t i = 2; i < list.size(); ++i) {
    const auto& e = list[i];
    SCOPED_TRACE(e["name"].get<std::string>());
    EXPECT_EQ(e["uid"], 0);
    EXPECT_EQ(e["gid"], 0);
    EXPECT_DOUBLE_EQ(e["mtime"].get<double>(), 1600000000.7);
    EXPECT_EQ(e["pax_headers"], pax);
    EXPECT_EQ(e["own_pax"], true);
  }
  ExpectFixedGzip(archive);
  auto gnu = RunShell("tar -tzf " + ShellQuote(archive));
  EXPECT_EQ(gnu.exit_code, 0) << gnu.err;
  // GNU tar lists the two layout folders first, then the package root.
  EXPECT_TRUE(gnu.out.starts_with("Files\nHives\nFiles/UE\n")) << gnu.out;

  // The search found Win64 and stores the entry point relative to the package, with backslashes.
  EXPECT_EQ(o.t.ue_scanner.entry_point_path, "Game\\Binaries\\Win64\\Game-Cmd.exe");
  EXPECT_EQ(o.t.ue_scanner.source_folder, "C:\\pkg");
  EXPECT_EQ(o.t.ue_scanner.os_type, "Win64");
  EXPECT_EQ(o.t.container_destination_path, "/UE");
  EXPECT_EQ(o.lookups, std::vector<std::string>{"Win64"});
  EXPECT_EQ(o.progress, Progress(want.size()));
  for (const std::string line :
       {"Tarball location: C:\\out\\project.tar.gz\n", "Adding files from C:\\out/project.tar.gz\n"}) {
    EXPECT_NE(o.log.find(std::string(kLogPrefix) + line), std::string::npos) << line << o.log;
  }
}

// With an entry point named, nothing is searched and the whole folder the
// caller gave is archived; a search narrows it to the launch script's folder.
TEST(TarballTest, EntryPointGivenOrSearched) {
  struct Case {
    std::string name;
    std::string entry_point;  // "$DIR" stands for the test folder
    std::string os_type;
    std::string source_folder;
    std::vector<std::string> names;
    bool scanned;
  };
  const Case cases[] = {
      {"searched", "", "", "$DIR/pkg/sub",
       {"/opt/project", "/opt/project/Game", "/opt/project/Game/Binaries", "/opt/project/Game/Binaries/Linux",
        "/opt/project/Game/Binaries/Linux/Game", "/opt/project/Game.sh"},
       true},
      {"given", "$DIR/pkg/sub/Game.sh", "Linux", "$DIR/pkg",
       {"/opt/project", "/opt/project/sub", "/opt/project/sub/Game", "/opt/project/sub/Game/Binaries",
        "/opt/project/sub/Game/Binaries/Linux", "/opt/project/sub/Game/Binaries/Linux/Game",
        "/opt/project/sub/Game.sh", "/opt/project/top.txt"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A Linux package one level down, with no content files, so the expected listings stay short.
    testsupport::MakeLinuxPackage(dir.Join("pkg/sub"), {.with_content = false});
    WriteFile(dir.Join("pkg/top.txt"), "top");
    Outcome o = CreateArchive({.source = dir.Join("pkg"),
                               .entry_point = Expand(c.entry_point, dir.path()),
                               .os_type = c.os_type,
                               .dest_folder = dir.Join("out")});
    ASSERT_TRUE(o.status) << o.status.error().Message();
    nlohmann::json list = List(dir.Join("out/project.tar.gz"));
    EXPECT_EQ(Names(list), c.names);
    EXPECT_EQ(o.t.ue_scanner.entry_point_path, dir.Join("pkg/sub/Game.sh"));
    EXPECT_EQ(o.t.ue_scanner.source_folder, Expand(c.source_folder, dir.path()));
    EXPECT_EQ(o.t.ue_scanner.root_path, c.scanned ? dir.Join("pkg") : "");
    // The search's "Preparing files" line shows only when Create searched.
    EXPECT_EQ(o.log.find("Preparing files") != std::string::npos, c.scanned) << o.log;
    for (const auto& e : list) {
      // Every Game.sh gets 0777, however the entry point was found.
      if (e["name"].get<std::string>().ends_with("/Game.sh")) {
        EXPECT_EQ(e["mode"], 0777);
      }
    }
  }
}

// Only the leading package folder is taken off an item's path: the same text
// further down the tree stays part of the name.
TEST(TarballTest, PackagePathRepeatedInsideItsTree) {
  TempDir dir;
  const std::string pkg = dir.Join("a/pkg");
  WriteFile(pkg + "/run.sh", "#!/bin/sh\n", 0755);
  // The full package path is nested again under x, so this item's path holds the prefix text
  // twice.
  WriteFile(pkg + "/x" + pkg + "/y", "y");
  Outcome o = CreateArchive(
      {.source = pkg, .entry_point = pkg + "/run.sh", .os_type = "Linux", .dest_folder = dir.Join("out")});
  ASSERT_TRUE(o.status) << o.status.error().Message();
  std::vector<std::string> names = Names(List(dir.Join("out/project.tar.gz")));
  EXPECT_NE(std::find(names.begin(), names.end(), "/opt/project/x" + pkg + "/y"), names.end());
  // Stripping the prefix anywhere but at the start would produce this name.
  EXPECT_EQ(std::find(names.begin(), names.end(), "/opt/project/x/y"), names.end());
  // Every name stays below the container path, root included.
  for (const auto& n : names) EXPECT_TRUE(n == "/opt/project" || n.starts_with("/opt/project/")) << n;
}

// The cases compare this sentinel with platform::Is, so it is still found inside a wrapped error.
inline constexpr platform::SentinelError kDiskFull{"disk full"};

// Accepts `ok_writes` writes, then fails every write with kDiskFull.
class FailingWriter final : public io::WriteCloser {
 public:
  explicit FailingWriter(int ok_writes) : ok_writes_(ok_writes) {}
  Status Write(std::string_view) override {
    // Post-decrement: FailingWriter(1) lets the first write through and fails the second. The
    // counter keeps dropping after that.
    if (ok_writes_-- > 0) return platform::Ok();
    return platform::Unexpected(kDiskFull);
  }
  // Close succeeds, so only write failures come from this writer.
  Status Close() override { return platform::Ok(); }

 private:
  int ok_writes_;
};

CompressorFactory FailingCompressor(int ok_writes) {
  return [ok_writes](io::Writer&) -> Result<std::unique_ptr<io::WriteCloser>> {
    return std::make_unique<FailingWriter>(ok_writes);
  };
}

// A real file whose writes or close can be made to fail.
class FaultyFile final : public fs::File {
 public:
  // closed is a reference to the counter of the FaultyFs that made this file.
  FaultyFile(std::unique_ptr<fs::File> file, bool fail_writes, bool fail_close, int& closed)
      : file_(std::move(file)), fail_writes_(fail_writes), fail_close_(fail_close), closed_(closed) {}
  const std::string& Name() const override { return file_->Name(); }
  Result<fs::FileInfo> Stat() override { return file_->Stat(); }
  Result<size_t> Read(std::span<char> buf) override { return file_->Read(buf); }
  Status Write(std::string_view data) override {
    if (fail_writes_) return platform::Unexpected(fs::ErrnoPathError("write", Name(), ENOSPC));
    return file_->Write(data);
  }
  Status Close() override {
    // Counts every close and closes the real file first, so even a failed close releases it.
    ++closed_;
    Status st = file_->Close();
    if (fail_close_) return platform::Unexpected(fs::ErrnoPathError("close", Name(), EIO));
    return st;
  }

 private:
  std::unique_ptr<fs::File> file_;
  bool fail_writes_, fail_close_;
  int& closed_;
};

// The real file system with failures injected for chosen paths.
class FaultyFs final : public fs::FileSystemWrapper {
 public:
  FaultyFs() : FileSystemWrapper(fs::Default()) {}

  std::string fail_listing;  // ReadDirNames of this path: permission denied
  std::string fail_reading;  // opening this path for reading: permission denied
  bool fail_writes = false;  // files opened for writing: every write fails
  bool fail_close = false;   // files opened for writing: Close fails
  int closed = 0;            // files opened for writing and closed since

  Result<std::vector<std::string>> ReadDirNames(std::string_view p) override {
    if (p == fail_listing) return platform::Unexpected(fs::ErrnoPathError("open", std::string(p), EACCES));
    return FileSystemWrapper::ReadDirNames(p);
  }
  Result<std::unique_ptr<fs::File>> OpenFile(std::string_view p, int flags, uint32_t perm) override {
    // Read-only opens are failed or passed through bare. Every other open gets a FaultyFile, so
    // closed counts only written files.
    if (flags == fs::kReadOnly && p == fail_reading) {
      return platform::Unexpected(fs::ErrnoPathError("open", std::string(p), EACCES));
    }
    auto f = PW_TRY(FileSystemWrapper::OpenFile(p, flags, perm));
    if (flags == fs::kReadOnly) return f;
    return std::unique_ptr<fs::File>(std::make_unique<FaultyFile>(std::move(f), fail_writes, fail_close, closed));
  }
  Result<std::unique_ptr<fs::File>> CreateTemp(std::string_view dir, std::string_view pattern) override {
    // Temporary files are wrapped too, so the result file tests can fail their write or close.
    auto f = PW_TRY(FileSystemWrapper::CreateTemp(dir, pattern));
    return std::unique_ptr<fs::File>(std::make_unique<FaultyFile>(std::move(f), fail_writes, fail_close, closed));
  }
};

TEST(TarballTest, Failures) {
  struct Case {
    std::string name;
    // Prepares the test folder $DIR (a Linux package in $DIR/pkg already)
    // and adjusts the call.
    std::function<void(const std::string& dir, Call& s, FaultyFs& fs)> setup;
    std::string error;
    // looked_up is false only for failures before the destination lookup.
    bool looked_up = true;     // the base image lookup was asked
    bool archive_ends = false;  // the compressed stream was still ended properly
    platform::Error cause = {};
  };
  // Names the test package's script and Linux, so Create skips the search.
  auto given = [](const std::string& dir, Call& s) {
    s.entry_point = dir + "/pkg/Game.sh";
    s.os_type = "Linux";
  };
  // Failures before the lookup come from the folder checks and the search. In the unknown-OS case
  // only the entry point is given, so the lookup is asked for an empty OSType.
  const Case cases[] = {
      {"missing package folder", [](auto& dir, Call& s, auto&) { s.source = dir + "/none"; },
       "package Folder $DIR/none, does not exist", false},
      {"package folder is a file", [](auto& dir, Call& s, auto&) { s.source = dir + "/pkg/Game.sh"; },
       "package Folder $DIR/pkg/Game.sh, is not a directory", false},
      {"empty package folder",
       [](auto& dir, Call& s, auto&) {
         stdfs::create_directory(dir + "/empty");
         s.source = dir + "/empty";
       },
       "package Folder $DIR/empty, can not be empty", false},
      {"no entry point",
       [](auto& dir, Call& s, auto&) {
         // A folder with no launcher makes the search fail. Its error keeps the trailing
         // backspace.
         WriteFile(dir + "/bare/readme.txt", "no launcher here");
         s.source = dir + "/bare";
       },
       "Failed to check for required files: No valid project entrypoint found within directory: $DIR/bare\b", false},
      {"unknown OS type for the lookup",
       [](auto& dir, Call& s, auto&) { s.entry_point = dir + "/pkg/Game.sh"; },
       "Unable to set the container destination path: unhandled container OS: "},
      {"folder cannot be listed while counting",
       [&](auto& dir, Call& s, FaultyFs& fs) {
         given(dir, s);
         // This folder is listed while counting, so GetFileCount fails before the archive file is
         // opened.
         fs.fail_listing = dir + "/pkg/Game/Content";
       },
       "open $DIR/pkg/Game/Content: permission denied"},
      {"temp folder below a file",
       [&](auto& dir, Call& s, auto&) {
         given(dir, s);
         // Stat of this path fails with not-a-directory, not not-exist, so no folder is made and
         // the open reports the error.
         s.dest_folder = dir + "/pkg/Game.sh/out";
       },
       "could not create tarball file '$DIR/pkg/Game.sh/out', got error 'open $DIR/pkg/Game.sh/out/project.tar.gz: "
       "not a directory'"},
      {"Files directory cannot be written",
       [&](auto& dir, Call& s, auto&) {
         given(dir, s);
         s.os_type = "Win64";
         // FailingCompressor(0) fails the first write, the Files header. With 1, that header
         // passes and Hives fails.
         s.compressor = FailingCompressor(0);
       },
       "writing Files directory: disk full", true, false, kDiskFull},
      {"Hives directory cannot be written",
       [&](auto& dir, Call& s, auto&) {
         given(dir, s);
         s.os_type = "Win64";
         s.compressor = FailingCompressor(1);
       },
       "writing Hives directory: disk full", true, false, kDiskFull},
      {"socket in the package",
       [&](auto& dir, Call& s, auto&) {
         given(dir, s);
         // TypeFlag rejects the socket mid-walk, yet the closes still end a valid gzip stream.
         MakeSocket(dir + "/pkg/Engine/sock");
       },
       "tar: sockets not supported", true, true},
      {"file cannot be read",
       [&](auto& dir, Call& s, FaultyFs& fs) {
         given(dir, s);
         // Fails only the read-only open of one package file, which AddFile makes after its header
         // is written.
         fs.fail_reading = dir + "/pkg/Game/Content/Paks/Game.pak";
       },
       "open $DIR/pkg/Game/Content/Paks/Game.pak: permission denied", true, true},
      // The compressed stream reaches the file only when it is closed: a
      // full disk then must not pass for a finished archive.
      {"disk full at the last write",
       [&](auto& dir, Call& s, FaultyFs& fs) {
         given(dir, s);
         // Every write to the archive file fails. The error reaches Create through the closes in
         // WriteArchive, not through the walk.
         fs.fail_writes = true;
       },
       "write $DIR/out/project.tar.gz: no space left on device"},
      {"archive file cannot be closed",
       [&](auto& dir, Call& s, FaultyFs& fs) {
         given(dir, s);
         // The real file closes, then the error is returned. Create reports it because the writes
         // themselves succeeded.
         fs.fail_close = true;
       },
       "close $DIR/out/project.tar.gz: input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testsupport::MakeLinuxPackage(dir.Join("pkg"));
    FaultyFs faulty;
    Call s{.source = dir.Join("pkg"), .dest_folder = dir.Join("out"), .fs = &faulty};
    c.setup(dir.path(), s, faulty);
    Outcome o = CreateArchive(s);
    ASSERT_FALSE(o.status);
    // $DIR in the expected message stands for the test folder, as in Expand.
    EXPECT_EQ(o.status.error().Message(), Expand(c.error, dir.path()));
    if (c.cause) {
      EXPECT_TRUE(platform::Is(o.status.error(), c.cause));
    }
    EXPECT_EQ(!o.lookups.empty(), c.looked_up);
    // Only the no-entry-point case gets as far as the search's "Preparing files" line.
    EXPECT_EQ(o.log.find("Preparing files") != std::string::npos, c.name == "no entry point");
    EXPECT_EQ(o.log.find("Adding Files Completed"), std::string::npos);
    const bool opened = o.log.find("Adding files to temp tarball") != std::string::npos;
    // The archive file is opened exactly when the adding step is logged, and from then on it has
    // to be closed once on every failure.
    EXPECT_EQ(faulty.closed, opened ? 1 : 0);
    if (c.archive_ends) {
      // The archive is checked with gzip -t, which accepts only a whole, properly ended stream.
      EXPECT_EQ(RunShell("gzip -t " + ShellQuote(dir.Join("out/project.tar.gz"))).exit_code, 0);
    }
  }
}

TEST(TarballTest, PreRunCheck) {
  struct Case {
    uescanner::UEScanner scanner;
    std::string error;
  };
  // Each case fills one more field, so the order of the checks decides which message shows.
  const Case cases[] = {
      {{}, "Entry point path not set or unable to be found"},
      {{.entry_point_path = "/p/Game.sh"}, "OS Type not set or unable to be found"},
      {{.entry_point_path = "/p/Game.sh", .os_type = "Linux"}, "Source Folder can not be blank"},
      {{.entry_point_path = "/p/Game.sh", .source_folder = "/p", .os_type = "Linux"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Status st = PreRunCheck(c.scanner);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
  }
}

Tarball SampleRecord(const std::string& folder) {
  Tarball t;
  // Values with characters the JSON encoder escapes and an invalid byte, plus counters that are
  // never stored.
  t.ue_scanner = {.entry_point_path = "Game\\Binaries\\Win64\\<Game>-Cmd.exe",
                  .root_path = "C:\\pkgs & \"more\"",
                  .source_folder = "C:\\pkgs\\caf\xc3\xa9 \xe2\x80\xa8\xff\t",
                  .os_type = "Win64"};
  t.destination_folder = folder;
  t.destination_file = "project.tar.gz";
  t.container_destination_path = "/UE";
  t.file_count = t.current_file_number = 7;  // never stored
  return t;
}

TEST(ResultFileTest, ExactBytes) {
  TempDir dir;
  const std::string want =
      "{\n"
      "\"UEScanner\": {\n"
      "\"EntryPointPath\": \"Game\\\\Binaries\\\\Win64\\\\\\u003cGame\\u003e-Cmd.exe\",\n"
      "\"RootPath\": \"C:\\\\pkgs \\u0026 \\\"more\\\"\",\n"
      "\"SourceFolder\": \"C:\\\\pkgs\\\\caf\xc3\xa9 \\u2028\\ufffd\\t\",\n"
      "\"OSType\": \"Win64\"\n"
      "},\n"
      "\"DestinationFolder\": \"" + dir.path() + "\",\n"
      "\"DestinationFile\": \"project.tar.gz\",\n"
      "\"ContainerDestinationPath\": \"/UE\"\n"
      "}";
  Tarball t = SampleRecord(dir.path());
  EXPECT_EQ(EncodeResult(t).value_or(""), want);

  ASSERT_TRUE(WriteResultFile(t));
  const std::string path = dir.Join("result.json");
  EXPECT_EQ(ReadFile(path), want);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The record gets mode 0644 whatever the temporary file was created with.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // A shorter record replaces a longer one whole.
  Tarball shorter;
  shorter.destination_folder = dir.path();
  ASSERT_TRUE(WriteResultFile(shorter));
  EXPECT_EQ(ReadFile(path), "{\n\"UEScanner\": {\n\"EntryPointPath\": \"\",\n\"RootPath\": \"\",\n"
                            "\"SourceFolder\": \"\",\n\"OSType\": \"\"\n},\n\"DestinationFolder\": \"" +
                                dir.path() + "\",\n\"DestinationFile\": \"\",\n\"ContainerDestinationPath\": \"\"\n}");
}

TEST(ResultFileTest, FailedWriteLeavesThePreviousRecordWhole) {
  TempDir dir;
  Tarball t = SampleRecord(dir.path());
  ASSERT_TRUE(WriteResultFile(t));
  const std::string before = ReadFile(dir.Join("result.json"));
  // A failed write and a failed close both have to leave the old record whole and no temporary
  // file behind.
  for (bool fail_close : {false, true}) {
    SCOPED_TRACE(fail_close ? "close fails" : "write fails");
    FaultyFs faulty;
    faulty.fail_writes = !fail_close;
    faulty.fail_close = fail_close;
    Tarball shorter;
    shorter.destination_folder = dir.path();
    EXPECT_FALSE(WriteResultFile(shorter, faulty));
    EXPECT_EQ(ReadFile(dir.Join("result.json")), before);
    auto names = fs::Default().ReadDirNames(dir.path());
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"result.json"});
  }
}

TEST(ResultFileTest, ReadBack) {
  TempDir dir;
  Tarball t = SampleRecord(dir.path());
  ASSERT_TRUE(WriteResultFile(t));
  auto back = ReadResultFile(dir.path());
  ASSERT_TRUE(back) << back.error().Message();
  Tarball want = t;
  want.ue_scanner.source_folder = "C:\\pkgs\\caf\xc3\xa9 \xe2\x80\xa8\xef\xbf\xbd\t";  // the invalid byte is gone
  // The counters are not stored, so they read back as zero.
  want.file_count = want.current_file_number = 0;
  EXPECT_EQ(*back, want);

  // Members match ignoring case; unknown ones are ignored, missing ones stay empty.
  auto loose = DecodeResult(R"({"uescanner": {"entrypointPATH": "/p/Game.sh", "ostype": "Linux", "Extra": 1},
                                "destinationfolder": "/tmp/x", "Unknown": [1, 2],
                                "containerDestinationPath": "/opt/project"})");
  ASSERT_TRUE(loose) << loose.error().Message();
  Tarball loose_want;
  loose_want.ue_scanner = {.entry_point_path = "/p/Game.sh", .os_type = "Linux"};
  loose_want.destination_folder = "/tmp/x";
  loose_want.container_destination_path = "/opt/project";
  EXPECT_EQ(*loose, loose_want);

  // A missing folder keeps the not-exist error.
  auto missing = ReadResultFile(dir.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fs::IsNotExist(missing.error())) << missing.error().Message();
  auto wrong = DecodeResult(R"({"UEScanner": {"OSType": 5}})");
  ASSERT_FALSE(wrong);
  // A wrong JSON type fails with the full field path and the expected type in the message.
  EXPECT_EQ(wrong.error().Message(), "json: cannot read number 5 into field Tarball.UEScanner.OSType (a string)");
}

}  // namespace
}  // namespace container
