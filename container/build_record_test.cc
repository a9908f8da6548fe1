/*
 * Exercises BuildRecord's Create, which checks a game package folder, asks a lookup for the
 * container destination and writes one gzip tar archive or several layer archives, together with
 * SplitPackage, LayerFileName, ParseSourceDateEpoch, PreRunCheck and the result.json encode,
 * decode, write and read functions. Most tests build a package in a TempDir with the testsupport
 * helpers, fix its modes and times with Settle and SetTime, and run Create through CreateArchive.
 * CreateArchive captures the log, the progress text and every OS type the lookup was asked for.
 * The archives are then listed with tarcheck and compared entry by entry, and are also checked
 * with gzip, tar and sha256sum through RunShell. Failures come from FaultyFs, FaultyFile and
 * FailingWriter, which wrap the real file system or replace the compressor, so each error path can
 * be reached on demand.
 */
#include "container/build_record.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "platform/tar/tar.h"
#include "quarrystack/compression/parallel_gzip.h"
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

// The value every item under Files/UE must carry in its MSWINDOWS.rawsd pax header; the tests only
// compare it as an opaque string.
constexpr std::string_view kSecurityDescriptor =
    "AQAAgBQAAAAkAAAAAAAAAAAAAAABAgAAAAAABSAAAAAhAgAAAQIAAAAAAAUgAAAAIQIAAA==";
// Every item of a test package is dated kTime plus 0.7 seconds.
constexpr int64_t kTime = 1600000000;
// 0.7 seconds in nanoseconds. A ustar header holds whole seconds, so Linux entries are expected at
// kTime + 1 (0.7 rounds up), while a time with 0.3 seconds stays at kTime. Windows entries keep
// the fraction as the pax mtime "1600000000.7".
constexpr int32_t kTimeNsec = 700000000;
// The fixed clock handed to the log capture. tm_year and tm_mon follow std::tm's offsets (years
// since 1900, months from 0), which is why they print as kLogPrefix.
constexpr std::tm kNow = {.tm_sec = 5, .tm_min = 4, .tm_hour = 3, .tm_mday = 2, .tm_mon = 0, .tm_year = 124};
// Every expected log line is built as this prefix followed by the message text.
constexpr std::string_view kLogPrefix = "2024/01/02 03:04:05 ";

// Sets both the access and modification times. AT_SYMLINK_NOFOLLOW changes a link itself rather
// than its target, so a link such as Game/Current also gets the test time. An ASSERT here only
// leaves this helper, but the failure is still recorded.
void SetTime(const std::string& p, int64_t sec, int32_t nsec) {
  timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Gives every folder of the tree mode 0755 and every item the test time (or
// the one given), so that listings are exact whatever the umask and the clock.
void Settle(const std::string& root, int64_t sec = kTime, int32_t nsec = kTimeNsec) {
  // The root is listed by hand because recursive_directory_iterator never yields the folder it
  // starts from.
  std::vector<std::string> items{root};
  // Every path is gathered before anything is changed, so the walk never runs over a folder whose
  // mode is being altered.
  for (const auto& e : stdfs::recursive_directory_iterator(root)) items.push_back(e.path().string());
  for (const auto& p : items) {
    // symlink_status keeps a link to a folder from being taken for a folder, so only real folders
    // get 0755.
    if (stdfs::is_directory(stdfs::symlink_status(p))) stdfs::permissions(p, stdfs::perms(0755));
  }
  // Times are set in a second pass, after all the mode changes.
  for (const auto& p : items) SetTime(p, sec, nsec);
}

// Binding a Unix socket creates a socket file at p. Closing the descriptor leaves that file in
// place, which is what the "socket in the package" case needs.
void MakeSocket(const std::string& p) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating NUL, so the size must be strictly less than
  // the field.
  ASSERT_LT(p.size(), sizeof addr.sun_path);
  // Copies size + 1 bytes so the NUL terminator comes along.
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

// Replaces every "$DIR" (4 characters) with dir. For example, "$DIR/none" with dir "/tmp/t"
// becomes "/tmp/t/none". Each search restarts from the beginning of the string.
std::string Expand(std::string s, const std::string& dir) {
  for (size_t pos; (pos = s.find("$DIR")) != std::string::npos;) s.replace(pos, 4, dir);
  return s;
}

// One call of Create with a fake base image lookup that answers as the real
// one does for its two OSTypes.
struct Call {
  // The package folder, given to the record as its scanner's source folder.
  std::string source;
  // Left empty, Create searches the package for a launch script (see EntryPointGivenOrSearched).
  std::string entry_point;
  // Left empty together with entry_point, Create takes the OS type from its own search.
  std::string os_type;
  // The folder where the archive and result files are written.
  std::string dest_folder;
  std::string dest_file = "project.tar.gz";
  // The real file system unless a test substitutes a FaultyFs or a WindowsDriveFileSystem.
  fs::FileSystem* fs = &fs::Default();
  // The Windows tests pass platform::path::Windows() so that paths such as "C:\\pkg" are split on
  // backslashes.
  platform::path::Rules rules = platform::path::Host();
  // Called with the output writer. Tests replace it to make the compressed stream fail or to
  // change the thread count.
  CompressorFactory compressor = NewGzipCompressor;
  // When set, it is handed to Create through BuildEnv; see
  // SourceDateEpochMakesArchivesReproducible for its effect on entry times.
  std::optional<int64_t> source_date_epoch = std::nullopt;
  // When true, Create writes one archive per layer and lists them in layer_files.
  bool split_layers = false;
};

// Everything one Create call leaves behind: the record as Create updated it, its status, the
// captured log and the progress text.
struct Outcome {
  BuildRecord t;
  Status status;
  std::string log;
  std::string progress;
  std::vector<std::string> lookups;  // the OSTypes the lookup was asked for
};

// Fills in the record the way a caller would, then runs Create with a BuildEnv built from the
// Call. The returned Outcome holds the record even when Create fails.
Outcome CreateArchive(const Call& s) {
  Outcome o;
  o.t.ue_scanner.source_folder = s.source;
  o.t.ue_scanner.os_type = s.os_type;
  o.t.destination_folder = s.dest_folder;
  o.t.destination_file = s.dest_file;
  io::StringWriter progress;
  BuildEnv env{
      .fs = s.fs,
      .rules = s.rules,
      .progress = &progress,
      .destination_dir = [&o](std::string_view os_type) -> Result<std::string> {
        o.lookups.emplace_back(os_type);
        if (os_type == "Linux") return "/opt/project";
        if (os_type == "Win64") return "/UE";
        return platform::Unexpected(platform::Errorf("unhandled container OS: {}", os_type));
      },
      .compressor = s.compressor,
      .source_date_epoch = s.source_date_epoch,
      .split_layers = s.split_layers,
  };
  // The capture starts just before Create, so every line Create logs lands in o.log with the kNow
  // prefix. It ends when CreateArchive returns.
  platform::log::ScopedCapture log(kNow);
  o.status = o.t.Create(s.entry_point, env);
  o.log = log.str();
  o.progress = progress.str();
  return o;
}

// When tarcheck cannot read the archive, the failure is recorded with its error and an empty array
// is returned. Callers then fail on sizes or names instead of crashing.
nlohmann::json List(const std::string& archive) {
  std::string err;
  nlohmann::json list = testsupport::tarcheck::List(archive, &err);
  EXPECT_TRUE(list.is_array()) << err;
  return list.is_array() ? list : nlohmann::json::array();
}

// The entry names in archive order.
std::vector<std::string> Names(const nlohmann::json& list) {
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e["name"]);
  return names;
}

// The expected progress output for total items: one tab-led "i/total" and carriage return per
// item, then a newline. For total 3 this is "\t1/3\r\t2/3\r\t3/3\r\n". For 0 it is just "\n".
std::string Progress(size_t total) {
  std::string out;
  for (size_t i = 1; i <= total; ++i) out += fmt::format("\t{}/{}\r", i, total);
  return out + "\n";
}

// gzip accepts the file whole, and its header is the fixed one: no name, no
// comment, modification time 0, extra flags 0, operating system 255.
void ExpectFixedGzip(const std::string& archive) {
  // gzip -t reads the whole stream, so a truncated or unfinished stream fails the test.
  auto r = RunShell("gzip -t " + ShellQuote(archive));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // These are the first 10 bytes of the archive, the length of a gzip member header.
  EXPECT_EQ(ReadFile(archive).substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
}

// One expected archive entry. type is the tar typeflag character: '0' a regular file, '2' a
// symlink, '5' a folder, '6' a FIFO.
struct Item {
  std::string name;
  char type;
  int mode;
  int64_t size = 0;
  std::string linkname = "";
};

// Requires exactly first + want.size() entries and matches want, in order, from index first. The
// Windows test skips its first two entries this way. Owner and group names must always be empty.
void ExpectItems(const nlohmann::json& list, const std::vector<Item>& want, size_t first) {
  ASSERT_EQ(list.size(), first + want.size()) << list.dump(1);
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& got = list[first + i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got["name"], want[i].name);
    EXPECT_EQ(got["type"], std::string(1, want[i].type));
    // On a mismatch, the mode found is also printed in octal.
    EXPECT_EQ(got["mode"], want[i].mode) << std::oct << got["mode"].get<int>();
    EXPECT_EQ(got["size"], want[i].size);
    EXPECT_EQ(got["linkname"], want[i].linkname);
    EXPECT_EQ(got["uname"], "");
    EXPECT_EQ(got["gname"], "");
  }
}

TEST(BuildRecordTest, LinuxPackage) {
  TempDir dir;
  const std::string pkg = dir.Join("pkg");
  // Returns the path of the top-level launch script that the package helper writes.
  const std::string script = testsupport::MakeLinuxPackage(pkg);
  // Beside the package's own files: a link, a pipe, a set-user-ID program and
  // another file named like the launch script.
  stdfs::create_symlink("Binaries/Linux/Game", pkg + "/Game/Current");
  // A FIFO, expected as a type '6' entry with mode 0640.
  ASSERT_EQ(mkfifo((pkg + "/Engine/pipe").c_str(), 0640), 0);
  // Written with mode 0644, yet expected in the archive with 0777, like the launch script at the
  // top.
  WriteFile(pkg + "/Engine/Game.sh", "#!/bin/sh\n", 0644);
  // The set-user-ID bit must survive into the archive: mode 04755 and "-rwsr-xr-x" in GNU tar's
  // listing.
  WriteFile(pkg + "/Engine/helper", "x", 04755);
  Settle(pkg);
  // This becomes the only item whose header time stays kTime (see the mtime check below).
  SetTime(pkg + "/Manifest_NonUFSFiles.txt", kTime, 300000000);  // rounds down
  const std::string out = dir.Join("out/a/b");                     // missing, with its parents
  const std::string archive = out + "/project.tar.gz";

  // Neither an entry point nor an OS type is given, so Create searches the package and asks the
  // lookup for "Linux".
  Outcome o = CreateArchive({.source = pkg, .dest_folder = out});
  ASSERT_TRUE(o.status) << o.status.error().Message();

  const int64_t script_size = static_cast<int64_t>(stdfs::file_size(script));
  // Entries follow a depth-first walk with each folder's names sorted. That is why everything
  // under "Game" comes before "Game.sh", which sorts after "Game", and why Engine comes first. The
  // link keeps mode 0777 and its relative target.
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
  // Eighteen entries in all, the package root included.
  nlohmann::json list = List(archive);
  ExpectItems(list, want, 0);
  // Every Linux entry is owned by 1000:1000 and carries no pax header.
  for (const auto& e : list) {
    SCOPED_TRACE(e["name"].get<std::string>());
    EXPECT_EQ(e["uid"], 1000);
    EXPECT_EQ(e["gid"], 1000);
    // 0.7 seconds rounds up to kTime + 1. The manifest's 0.3 seconds rounds down to kTime.
    EXPECT_EQ(e["mtime"], e["name"] == "/opt/project/Manifest_NonUFSFiles.txt" ? kTime : kTime + 1);
    EXPECT_EQ(e["pax_headers"], nlohmann::json::object());
    EXPECT_EQ(e["own_pax"], false);
  }

  ExpectFixedGzip(archive);
  // The digests computed on the way are those of the file and of its
  // decompressed content.
  ASSERT_TRUE(o.t.archive_digests.has_value());
  EXPECT_EQ(o.t.archive_digests->digest.String(),
            "sha256:" + RunShell("sha256sum < " + ShellQuote(archive)).out.substr(0, 64));
  EXPECT_EQ(o.t.archive_digests->diff_id.String(),
            "sha256:" + RunShell("gunzip -c " + ShellQuote(archive) + " | sha256sum").out.substr(0, 64));
  // The recorded size is that of the compressed file on disk.
  EXPECT_EQ(o.t.archive_digests->size, static_cast<int64_t>(stdfs::file_size(archive)));
  // GNU tar must also read the archive. Numeric owners and full UTC times make the lines below
  // exact. The time string is what kTime + 1 prints as.
  auto gnu = RunShell("TZ=UTC tar --numeric-owner --full-time -tvzf " + ShellQuote(archive));
  EXPECT_EQ(gnu.exit_code, 0) << gnu.err;
  for (const std::string line : {"lrwxrwxrwx 1000/1000 ", "prw-r----- 1000/1000 ", "-rwsr-xr-x 1000/1000 ",
                                 "2020-09-13 12:26:41 /opt/project/Game/Current -> Binaries/Linux/Game\n"}) {
    EXPECT_NE(gnu.out.find(line), std::string::npos) << line << "\n" << gnu.out;
  }
  // Extracting the pak must give back exactly 4096 'p' characters, so file contents pass through
  // unchanged.
  auto content =
      RunShell("tar -xOzf " + ShellQuote(archive) + " /opt/project/Game/Content/Paks/Game.pak 2>/dev/null");
  EXPECT_TRUE(content.out == std::string(4096, 'p')) << content.out.size() << " bytes";

  // The record Create must leave: the paths its search found, the lookup's answer as
  // container_destination_path, both counters equal to the 18 entries, and the digests already
  // checked above.
  BuildRecord record;
  record.ue_scanner = {.entry_point_path = script, .root_path = pkg, .source_folder = pkg, .os_type = "Linux"};
  record.destination_folder = out;
  record.destination_file = "project.tar.gz";
  record.container_destination_path = "/opt/project";
  record.file_count = record.current_file_number = static_cast<int64_t>(want.size());
  record.archive_digests = o.t.archive_digests;
  EXPECT_EQ(o.t, record);
  // The lookup is asked once, with the OS type the search found.
  EXPECT_EQ(o.lookups, std::vector<std::string>{"Linux"});
  // One progress step per archive entry, the package root included.
  EXPECT_EQ(o.progress, Progress(want.size()));

  // The complete log in order. The "Preparing files" line and the two script lines come only from
  // the search.
  std::string log;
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

TEST(BuildRecordTest, WindowsPackageUnderWindowsRules) {
  TempDir dir;
  testsupport::MakeWindowsPackage(dir.Join("pkg"));
  Settle(dir.Join("pkg"));
  // The new archive is shorter than this one, so any leftover bytes would break the listing and
  // gzip -t below.
  WriteFile(dir.Join("out/project.tar.gz"), std::string(100000, 'x'));  // an older, longer archive
  // The archive written to C:\out is read back from dir/out, so drive paths here land in the test
  // folder.
  testsupport::WindowsDriveFileSystem drive(dir.path());

  Outcome o = CreateArchive(
      {.source = "C:\\pkg", .dest_folder = "C:\\out", .fs = &drive, .rules = platform::path::Windows()});
  ASSERT_TRUE(o.status) << o.status.error().Message();

  const std::string archive = dir.Join("out/project.tar.gz");
  nlohmann::json list = List(archive);
  // Each Windows archive starts with the Files and Hives folders: mode 0555, owner 0, time 0 and
  // no pax headers.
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
  // Names here are relative, with no leading '/', and sit under Files plus the "/UE" the lookup
  // returned.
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
  // Starts at index 2, after the Files and Hives entries.
  ExpectItems(list, want, 2);
  // Each item carries its own pax header with the security descriptor and the exact mtime. The
  // fractional "1600000000.7" comes from kTimeNsec.
  const nlohmann::json pax = {{"MSWINDOWS.rawsd", kSecurityDescriptor}, {"mtime", "1600000000.7"}};
  for (size_t i = 2; i < list.size(); ++i) {
    const auto& e = list[i];
    SCOPED_TRACE(e["name"].get<std::string>());
    EXPECT_EQ(e["uid"], 0);
    EXPECT_EQ(e["gid"], 0);
    // Read as a double because the listing keeps the fraction that the pax mtime carries.
    EXPECT_DOUBLE_EQ(e["mtime"].get<double>(), 1600000000.7);
    EXPECT_EQ(e["pax_headers"], pax);
    EXPECT_EQ(e["own_pax"], true);
  }
  ExpectFixedGzip(archive);
  // GNU tar lists the entries in the same order, starting with the two folders.
  auto gnu = RunShell("tar -tzf " + ShellQuote(archive));
  EXPECT_EQ(gnu.exit_code, 0) << gnu.err;
  EXPECT_TRUE(gnu.out.starts_with("Files\nHives\nFiles/UE\n")) << gnu.out;

  // The search stores the entry point relative to the package, with Windows separators.
  EXPECT_EQ(o.t.ue_scanner.entry_point_path, "Game\\Binaries\\Win64\\Game-Cmd.exe");
  EXPECT_EQ(o.t.ue_scanner.source_folder, "C:\\pkg");
  EXPECT_EQ(o.t.ue_scanner.os_type, "Win64");
  EXPECT_EQ(o.t.container_destination_path, "/UE");
  EXPECT_EQ(o.lookups, std::vector<std::string>{"Win64"});
  EXPECT_EQ(o.progress, Progress(want.size()));
  // The "Tarball location" line joins with the Windows separator while "Adding files from" joins
  // with '/'. Both forms are pinned.
  for (const std::string line :
       {"Tarball location: C:\\out\\project.tar.gz\n", "Adding files from C:\\out/project.tar.gz\n"}) {
    EXPECT_NE(o.log.find(std::string(kLogPrefix) + line), std::string::npos) << line << o.log;
  }
}

// With an entry point named, nothing is searched and the whole folder the
// caller gave is archived; a search narrows it to the launch script's folder.
TEST(BuildRecordTest, EntryPointGivenOrSearched) {
  struct Case {
    std::string name;
    std::string entry_point;  // "$DIR" stands for the test folder
    std::string os_type;
    std::string source_folder;
    std::vector<std::string> names;
    bool scanned;
  };
  // In "searched", Create finds pkg/sub/Game.sh, narrows the source to pkg/sub and leaves top.txt
  // out, so names start directly with Game. In "given", the source stays pkg, so sub appears in
  // every name and top.txt is archived.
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
    // Built without content, the package holds only the binary and the launch script.
    testsupport::MakeLinuxPackage(dir.Join("pkg/sub"), {.with_content = false});
    WriteFile(dir.Join("pkg/top.txt"), "top");
    Outcome o = CreateArchive({.source = dir.Join("pkg"),
                               .entry_point = Expand(c.entry_point, dir.path()),
                               .os_type = c.os_type,
                               .dest_folder = dir.Join("out")});
    ASSERT_TRUE(o.status) << o.status.error().Message();
    nlohmann::json list = List(dir.Join("out/project.tar.gz"));
    EXPECT_EQ(Names(list), c.names);
    // Either way the record ends up with the same absolute entry point.
    EXPECT_EQ(o.t.ue_scanner.entry_point_path, dir.Join("pkg/sub/Game.sh"));
    EXPECT_EQ(o.t.ue_scanner.source_folder, Expand(c.source_folder, dir.path()));
    // root_path is filled only by the search. A given entry point leaves it empty.
    EXPECT_EQ(o.t.ue_scanner.root_path, c.scanned ? dir.Join("pkg") : "");
    // "Preparing files" is logged only when the package is searched.
    EXPECT_EQ(o.log.find("Preparing files") != std::string::npos, c.scanned) << o.log;
    // Game.sh gets mode 0777 whether it was searched for or given.
    for (const auto& e : list) {
      if (e["name"].get<std::string>().ends_with("/Game.sh")) {
        EXPECT_EQ(e["mode"], 0777);
      }
    }
  }
}

// Only the leading package folder is taken off an item's path: the same text
// further down the tree stays part of the name.
TEST(BuildRecordTest, PackagePathRepeatedInsideItsTree) {
  TempDir dir;
  const std::string pkg = dir.Join("a/pkg");
  WriteFile(pkg + "/run.sh", "#!/bin/sh\n", 0755);
  // The file's path repeats the package path. For example, with pkg "/t/a/pkg" the file is
  // "/t/a/pkg/x/t/a/pkg/y" and must be archived as "/opt/project/x/t/a/pkg/y".
  WriteFile(pkg + "/x" + pkg + "/y", "y");
  Outcome o = CreateArchive(
      {.source = pkg, .entry_point = pkg + "/run.sh", .os_type = "Linux", .dest_folder = dir.Join("out")});
  ASSERT_TRUE(o.status) << o.status.error().Message();
  std::vector<std::string> names = Names(List(dir.Join("out/project.tar.gz")));
  EXPECT_NE(std::find(names.begin(), names.end(), "/opt/project/x" + pkg + "/y"), names.end());
  // Taking out every occurrence of the package path would have produced this name.
  EXPECT_EQ(std::find(names.begin(), names.end(), "/opt/project/x/y"), names.end());
  // Every entry, the root included, sits under the container destination.
  for (const auto& n : names) EXPECT_TRUE(n == "/opt/project" || n.starts_with("/opt/project/")) << n;
}

// A sentinel error, so the failure cases can check with platform::Is that it is the cause of the
// message Create returns.
inline constexpr platform::SentinelError kDiskFull{"disk full"};

// Accepts `ok_writes` writes, then fails every write with kDiskFull.
class FailingWriter final : public io::WriteCloser {
 public:
  // ok_writes counts the writes that succeed before the first failure.
  explicit FailingWriter(int ok_writes) : ok_writes_(ok_writes) {}
  Status Write(std::string_view) override {
    // Post-decrement: with ok_writes 1, the first write sees 1, passes and leaves 0, and the
    // second write fails. With 0, every write fails.
    if (ok_writes_-- > 0) return platform::Ok();
    return platform::Unexpected(kDiskFull);
  }
  // Close always succeeds, so only the write failures show.
  Status Close() override { return platform::Ok(); }

 private:
  int ok_writes_;
};

// The factory ignores the output writer it is given, so nothing reaches the archive file. Each
// call starts a fresh count.
CompressorFactory FailingCompressor(int ok_writes) {
  return [ok_writes](io::Writer&) -> Result<std::unique_ptr<io::WriteCloser>> {
    return std::make_unique<FailingWriter>(ok_writes);
  };
}

// A real file whose writes or close can be made to fail.
class FaultyFile final : public fs::File {
 public:
  // closed is a counter owned by the FaultyFs that made this file and is shared by every file it
  // wraps, so that file system must outlive them.
  FaultyFile(std::unique_ptr<fs::File> file, bool fail_writes, bool fail_close, int& closed)
      : file_(std::move(file)), fail_writes_(fail_writes), fail_close_(fail_close), closed_(closed) {}
  const std::string& Name() const override { return file_->Name(); }
  Result<fs::FileInfo> Stat() override { return file_->Stat(); }
  Result<size_t> Read(std::span<char> buf) override { return file_->Read(buf); }
  // Fails with ENOSPC before the real file is touched, so nothing is written.
  Status Write(std::string_view data) override {
    if (fail_writes_) return platform::Unexpected(fs::ErrnoPathError("write", Name(), ENOSPC));
    return file_->Write(data);
  }
  // Each Close is counted, and the real file is closed even when a failure is then reported, so
  // its descriptor is released.
  Status Close() override {
    ++closed_;
    Status st = file_->Close();
    // The EIO error replaces whatever status the real close returned.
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
  // Every call goes to the real file system unless one of the overrides below steps in.
  FaultyFs() : FileSystemWrapper(fs::Default()) {}

  std::string fail_listing;  // ReadDirNames of this path: permission denied
  std::string fail_reading;  // opening this path for reading: permission denied
  std::string inflate;       // Lstat of this path: 10 bytes more than the file holds
  bool fail_writes = false;  // files opened for writing: every write fails
  bool fail_close = false;   // files opened for writing: Close fails
  int closed = 0;            // files opened for writing and closed since

  // Reports 10 bytes more than the file holds, so Create expects more data than it can read.
  Result<fs::FileInfo> Lstat(std::string_view p) override {
    auto info = PW_TRY(FileSystemWrapper::Lstat(p));
    if (p == inflate) info.size += 10;
    return info;
  }
  // Only the one chosen folder fails to list, with EACCES.
  Result<std::vector<std::string>> ReadDirNames(std::string_view p) override {
    if (p == fail_listing) return platform::Unexpected(fs::ErrnoPathError("open", std::string(p), EACCES));
    return FileSystemWrapper::ReadDirNames(p);
  }
  // Only an open with flags exactly fs::kReadOnly counts as a read. Every other open goes through
  // and is wrapped with the fault settings as they are at that moment.
  Result<std::unique_ptr<fs::File>> OpenFile(std::string_view p, int flags, uint32_t perm) override {
    if (flags == fs::kReadOnly && p == fail_reading) {
      return platform::Unexpected(fs::ErrnoPathError("open", std::string(p), EACCES));
    }
    auto f = PW_TRY(FileSystemWrapper::OpenFile(p, flags, perm));
    if (flags == fs::kReadOnly) return f;
    return std::unique_ptr<fs::File>(std::make_unique<FaultyFile>(std::move(f), fail_writes, fail_close, closed));
  }
  // Temporary files get the same write and close faults as files opened for writing.
  Result<std::unique_ptr<fs::File>> CreateTemp(std::string_view dir, std::string_view pattern) override {
    auto f = PW_TRY(FileSystemWrapper::CreateTemp(dir, pattern));
    return std::unique_ptr<fs::File>(std::make_unique<FaultyFile>(std::move(f), fail_writes, fail_close, closed));
  }
};

TEST(BuildRecordTest, Failures) {
  struct Case {
    std::string name;
    // Prepares the test folder $DIR (a Linux package in $DIR/pkg already)
    // and adjusts the call.
    std::function<void(const std::string& dir, Call& s, FaultyFs& fs)> setup;
    // The expected message, with $DIR standing for the test folder and "SIZE of SIZE+10" for the
    // real sizes.
    std::string error;
    bool looked_up = true;     // the base image lookup was asked
    bool archive_ends = false;  // the compressed stream was still ended properly
    // Left empty, the cause is not checked.
    platform::Error cause = {};
  };
  // Naming the entry point and OS type skips the search.
  auto given = [](const std::string& dir, Call& s) {
    s.entry_point = dir + "/pkg/Game.sh";
    s.os_type = "Linux";
  };
  // The first four cases stop before the lookup. "unknown OS type" gives an entry point but an
  // empty OS type, so the lookup receives "" and fails. The two Win64 cases show that Files is
  // written before Hives: the first write fails in one, the second in the other.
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
         fs.fail_listing = dir + "/pkg/Game/Content";
       },
       "open $DIR/pkg/Game/Content: permission denied"},
      {"temp folder below a file",
       [&](auto& dir, Call& s, auto&) {
         given(dir, s);
         s.dest_folder = dir + "/pkg/Game.sh/out";
       },
       "could not create tarball file '$DIR/pkg/Game.sh/out', got error 'open $DIR/pkg/Game.sh/out/project.tar.gz: "
       "not a directory'"},
      {"Files directory cannot be written",
       [&](auto& dir, Call& s, auto&) {
         given(dir, s);
         s.os_type = "Win64";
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
         MakeSocket(dir + "/pkg/Engine/sock");
       },
       "adding \"Engine/sock\": tar: sockets not supported", true, true},
      {"file cannot be read",
       [&](auto& dir, Call& s, FaultyFs& fs) {
         given(dir, s);
         fs.fail_reading = dir + "/pkg/Game/Content/Paks/Game.pak";
       },
       "adding \"Game/Content/Paks/Game.pak\": open $DIR/pkg/Game/Content/Paks/Game.pak: permission denied", true,
       true},
      // Its entry would be short, and the next item's header would fail.
      {"file shrinks while it is read",
       [&](auto& dir, Call& s, FaultyFs& fs) {
         given(dir, s);
         fs.inflate = dir + "/pkg/Game.sh";
       },
       "adding \"Game.sh\": the file shrank while it was read (SIZE of SIZE+10 bytes)", true, true,
       platform::tar::ErrMissedData},
      // The compressed stream reaches the file only when it is closed: a
      // full disk then must not pass for a finished archive.
      {"disk full at the last write",
       [&](auto& dir, Call& s, FaultyFs& fs) {
         given(dir, s);
         fs.fail_writes = true;
       },
       "write $DIR/out/project.tar.gz: no space left on device"},
      {"archive file cannot be closed",
       [&](auto& dir, Call& s, FaultyFs& fs) {
         given(dir, s);
         fs.fail_close = true;
       },
       "close $DIR/out/project.tar.gz: input/output error"},
  };
  // Each case gets a fresh folder, a fresh package and a FaultyFs with no faults until setup sets
  // one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testsupport::MakeLinuxPackage(dir.Join("pkg"));
    FaultyFs faulty;
    Call s{.source = dir.Join("pkg"), .dest_folder = dir.Join("out"), .fs = &faulty};
    c.setup(dir.path(), s, faulty);
    Outcome o = CreateArchive(s);
    ASSERT_FALSE(o.status);
    std::string want = Expand(c.error, dir.path());
    // "SIZE of SIZE+10" is 15 characters. A script of 40 bytes, for example, makes it "40 of 50".
    if (const size_t at = want.find("SIZE of SIZE+10"); at != std::string::npos) {
      const auto size = stdfs::file_size(dir.Join("pkg/Game.sh"));
      want.replace(at, 15, fmt::format("{} of {}", size, size + 10));
    }
    EXPECT_EQ(o.status.error().Message(), want);
    if (c.cause) {
      EXPECT_TRUE(platform::Is(o.status.error(), c.cause));
    }
    // looked_up tells whether the lookup was reached at all.
    EXPECT_EQ(!o.lookups.empty(), c.looked_up);
    // Only "no entry point" gets as far as searching. The folder checks stop the first three cases
    // before it.
    EXPECT_EQ(o.log.find("Preparing files") != std::string::npos, c.name == "no entry point");
    EXPECT_EQ(o.log.find("Adding Files Completed"), std::string::npos);
    // Once the archive file has been opened it must be closed exactly once, even on failure.
    // Before that point, no writable file may have been closed.
    const bool opened = o.log.find("Adding files to temp tarball") != std::string::npos;
    EXPECT_EQ(faulty.closed, opened ? 1 : 0);
    // For these cases the compressed stream must still be a whole gzip file despite the error.
    if (c.archive_ends) {
      EXPECT_EQ(RunShell("gzip -t " + ShellQuote(dir.Join("out/project.tar.gz"))).exit_code, 0);
    }
  }
}

// On Linux a backslash is a character of a file's name, not a separator.
TEST(BuildRecordTest, BackslashInALinuxFileName) {
  TempDir dir;
  const std::string pkg = dir.Join("pkg");
  WriteFile(pkg + "/run.sh", "#!/bin/sh\n", 0755);
  // The file's name is the three characters a, backslash, b.
  WriteFile(pkg + "/a\\b", "x");
  Outcome o = CreateArchive(
      {.source = pkg, .entry_point = pkg + "/run.sh", .os_type = "Linux", .dest_folder = dir.Join("out")});
  ASSERT_TRUE(o.status) << o.status.error().Message();
  EXPECT_EQ(Names(List(dir.Join("out/project.tar.gz"))),
            (std::vector<std::string>{"/opt/project", "/opt/project/a\\b", "/opt/project/run.sh"}));
}

// The names of the entries of the archives that a Create wrote.
std::set<std::string> NamesIn(const Outcome& o) {
  std::set<std::string> names;
  // In split mode the archives are the layer files. Otherwise the one destination file.
  std::vector<std::string> files = o.t.layer_files;
  if (files.empty()) files.push_back(o.t.destination_file);
  for (const std::string& f : files) {
    for (const std::string& n : Names(List(o.t.destination_folder + "/" + f))) names.insert(n);
  }
  return names;
}

// A temp folder inside the package: the archives being written and
// result.json are left out, with a log line each; the rest of the folder
// (an archive of the other mode, say) is not.
TEST(BuildRecordTest, TempFolderInsideThePackage) {
  for (bool split : {false, true}) {
    SCOPED_TRACE(split ? "split layers" : "one layer");
    TempDir dir;
    const std::string pkg = dir.Join("pkg");
    const std::string script = testsupport::MakeLinuxPackage(pkg);
    const std::string temp = pkg + "/.temp";
    // The archive Create writes in this mode. In split mode project.tar.gz is a foreign file, and
    // in one-layer mode project-other.tar.gz is.
    const std::string own = split ? "project-other.tar.gz" : "project.tar.gz";
    const std::string foreign = split ? "project.tar.gz" : "project-other.tar.gz";
    // Leftovers of an earlier run, all inside the package.
    for (const std::string& f : {std::string("result.json"), own, foreign, std::string("notes.txt")}) {
      WriteFile(temp + "/" + f, "from an earlier run");
    }
    Outcome o = CreateArchive(
        {.source = pkg, .entry_point = script, .os_type = "Linux", .dest_folder = temp, .split_layers = split});
    ASSERT_TRUE(o.status) << o.status.error().Message();

    std::set<std::string> in_temp;
    for (const std::string& n : NamesIn(o)) {
      if (n.starts_with("/opt/project/.temp")) in_temp.insert(n);
    }
    // Only the folder itself, notes.txt and the other mode's archive are archived.
    EXPECT_EQ(in_temp, (std::set<std::string>{"/opt/project/.temp", "/opt/project/.temp/notes.txt",
                                              "/opt/project/.temp/" + foreign}));
    // The two log lines must be adjacent and in this order.
    const std::string left_out = std::string(kLogPrefix) + temp + "/" + own + ": file is the archive; not dumped\n" +
                                 std::string(kLogPrefix) + temp + "/result.json: file is the build record; not dumped\n";
    EXPECT_NE(o.log.find(left_out), std::string::npos) << o.log;
    // No other file is reported as left out.
    EXPECT_EQ(o.log.find("not dumped", o.log.find(left_out) + left_out.size()), std::string::npos);
    // Files left out are not counted, so the progress still ends at file_count.
    EXPECT_EQ(o.t.current_file_number, o.t.file_count);
    EXPECT_TRUE(o.progress.ends_with(fmt::format("\t{0}/{0}\r\n", o.t.file_count))) << o.progress;
  }
}

// Parses and expects success. A failure is recorded and gives nullopt.
std::optional<int64_t> Epoch(std::string_view value) {
  auto parsed = ParseSourceDateEpoch(std::string(value));
  EXPECT_TRUE(parsed) << parsed.error().Message();
  return parsed.value_or(std::nullopt);
}

TEST(BuildRecordTest, SourceDateEpochValues) {
  // Unset parses to success with no value. An error would turn into 7 through value_or.
  EXPECT_EQ(ParseSourceDateEpoch(std::nullopt).value_or(7), std::nullopt);
  // An empty value is taken as unset.
  EXPECT_EQ(Epoch(""), std::nullopt);
  EXPECT_EQ(Epoch("0"), 0);
  EXPECT_EQ(Epoch("1700000000"), 1700000000);
  // Rejected values: a sign, a fraction, a leading space, an exponent, a number beyond int64 and
  // date text. Each gets the same message.
  for (std::string_view bad : {"-1", "1.5", " 1", "1e9", "abc", "99999999999999999999", "2024-01-01"}) {
    SCOPED_TRACE(bad);
    auto parsed = ParseSourceDateEpoch(std::string(bad));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Message(),
              fmt::format("SOURCE_DATE_EPOCH: \"{}\" is not a decimal count of seconds since 1970-01-01 00:00:00 UTC",
                          bad));
  }
}

// Passes 6 and the thread count to the parallel gzip compressor for each output writer it is
// handed.
CompressorFactory GzipOnThreads(unsigned threads) {
  return [threads](io::Writer& out) {
    return quarrystack::compression::gzip::NewParallelGzipCompressor(6, threads)(out);
  };
}

// The layer digests in split mode. Otherwise the one archive's digests, or a default value when
// none were recorded.
std::vector<quarrystack::tarball::KnownDigests> Digests(const Outcome& o) {
  if (!o.t.layer_digests.empty()) return o.t.layer_digests;
  return {o.t.archive_digests.value_or(quarrystack::tarball::KnownDigests{})};
}

// Two copies of a package whose files have other times give the same
// archives under SOURCE_DATE_EPOCH, on one compressor thread or several;
// times before it stay as they are.
TEST(BuildRecordTest, SourceDateEpochMakesArchivesReproducible) {
  // Both copies' files are dated after this epoch (kTime + 500.3 and kTime + 900), so their times
  // are expected to come out as epoch. The manifest, dated kTime - 50, keeps its own time.
  const int64_t epoch = kTime + 100;
  struct Case {
    const char* name;
    bool windows;
    bool split;
  };
  for (const Case& c : {Case{"linux", false, false}, Case{"linux, split", false, true}, Case{"windows", true, false},
                        Case{"windows, split", true, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testsupport::WindowsDriveFileSystem drive(dir.path());
    std::vector<Outcome> outcomes;
    for (const auto& [copy, sec, nsec, threads] :
         {std::tuple{"a", kTime + 500, 300000000, 1u}, std::tuple{"b", kTime + 900, 0, 4u}}) {
      const std::string pkg = dir.Join(copy);
      if (c.windows) {
        testsupport::MakeWindowsPackage(pkg);
      } else {
        testsupport::MakeLinuxPackage(pkg);
      }
      Settle(pkg, sec, nsec);
      SetTime(pkg + "/Manifest_NonUFSFiles.txt", kTime - 50, 0);  // older than the epoch in both copies
      Call call{.source = pkg,
                .os_type = c.windows ? "Win64" : "Linux",
                .dest_folder = dir.Join(std::string("out-") + copy),
                .compressor = GzipOnThreads(threads),
                .source_date_epoch = epoch,
                .split_layers = c.split};
      if (c.windows) {
        call.source = std::string("C:\\") + copy;
        call.dest_folder = std::string("C:\\out-") + copy;
        call.fs = &drive;
        call.rules = platform::path::Windows();
      }
      outcomes.push_back(CreateArchive(call));
      ASSERT_TRUE(outcomes.back().status) << outcomes.back().status.error().Message();
    }
    EXPECT_EQ(Digests(outcomes[0]), Digests(outcomes[1]));
    EXPECT_EQ(outcomes[0].t.layer_files.size(), c.split ? 3u : 0u);  // engine, the one pack, the rest

    std::vector<std::string> files = outcomes[0].t.layer_files;
    if (files.empty()) files.push_back("project.tar.gz");
    for (const std::string& f : files) {
      for (const auto& e : List(dir.Join("out-a/" + f))) {
        const std::string name = e["name"];
        SCOPED_TRACE(name);
        // Files and Hives are dated 0 anyway.
        if (name == "Files" || name == "Hives") continue;
        EXPECT_EQ(e["mtime"], name.ends_with("Manifest_NonUFSFiles.txt") ? kTime - 50 : epoch);
        // Every time in these archives is a whole second, so none needs a pax mtime.
        EXPECT_FALSE(e["pax_headers"].contains("mtime"));
      }
    }
  }

  // Without it the files' times are part of the archive.
  TempDir dir;
  std::vector<Outcome> outcomes;
  // Without an epoch, two copies 900 seconds apart must give different digests.
  for (const auto& [copy, sec] : {std::pair{"a", kTime}, std::pair{"b", kTime + 900}}) {
    const std::string pkg = dir.Join(copy);
    const std::string script = testsupport::MakeLinuxPackage(pkg);
    Settle(pkg, sec, 0);
    outcomes.push_back(CreateArchive(
        {.source = pkg, .entry_point = script, .os_type = "Linux", .dest_folder = dir.Join(std::string("out-") + copy)}));
    ASSERT_TRUE(outcomes.back().status) << outcomes.back().status.error().Message();
  }
  EXPECT_NE(Digests(outcomes[0]), Digests(outcomes[1]));
}

// Index 0 in these lists is the package root, with relative path "".
PackageItem Dir(std::string relative) { return {.relative = std::move(relative), .dir = true}; }
// One byte unless told otherwise, so a layer's byte total counts its files.
PackageItem File(std::string relative, int64_t size = 1) {
  return {.relative = std::move(relative), .regular = true, .size = size};
}

// The engine first, then one layer per content pack, the rest last; every
// layer with the folders above its items that it does not hold itself.
TEST(SplitPackageTest, Layers) {
  // Engine/Content/x.pak stays in the engine layer. EngineExtras is not the engine. global.ucas
  // and patch/Game.utoc have no .pak beside them with their name, so they fall to "other".
  const std::vector<PackageItem> items = {
      Dir(""),                                  // 0
      Dir("Engine"),                            // 1
      File("Engine/Content/x.pak", 5),          // 2: the engine's, not a pack
      Dir("EngineExtras"),                      // 3: not the engine
      File("EngineExtras/e.txt"),               // 4
      Dir("Game"),                              // 5
      Dir("Game/Content"),                      // 6
      Dir("Game/Content/Paks"),                 // 7
      File("Game/Content/Paks/Game.PAK", 10),   // 8
      File("Game/Content/Paks/Game.ucas", 20),  // 9
      File("Game/Content/Paks/Game.utoc", 2),   // 10
      File("Game/Content/Paks/global.ucas"),    // 11: no .pak of its name
      Dir("Game/Content/Paks/patch"),           // 12
      File("Game/Content/Paks/patch/Game.utoc"),  // 13: another folder
      File("Game/Content/Paks/patch/p.pak", 3),   // 14
      File("Game/Content/Paks/z.pak", 4),       // 15
      File("Game.sh"),                          // 16
  };
  const std::vector<LayerPart> parts = SplitPackage(items);
  struct Want {
    std::string name;
    std::vector<size_t> items, folders;
    int64_t bytes;
  };
  // paks-01 groups Game.PAK with Game.ucas and Game.utoc: 10 + 20 + 2 = 32 bytes. Packs are
  // numbered by item position. "other" holds the root and every folder itself, so it needs no
  // extra folders, and its four 1-byte files give 4.
  const std::vector<Want> want = {
      {"engine", {1, 2}, {0}, 5},
      {"paks-01", {8, 9, 10}, {0, 5, 6, 7}, 32},
      {"paks-02", {14}, {0, 5, 6, 7, 12}, 3},
      {"paks-03", {15}, {0, 5, 6, 7}, 4},
      {"other", {0, 3, 4, 5, 6, 7, 11, 12, 13, 16}, {}, 4},
  };
  ASSERT_EQ(parts.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(parts[i].name, want[i].name);
    EXPECT_EQ(parts[i].items, want[i].items);
    EXPECT_EQ(parts[i].folders, want[i].folders);
    EXPECT_EQ(parts[i].bytes, want[i].bytes);
  }

  // Without an engine folder or packs: everything in one layer.
  const std::vector<LayerPart> one = SplitPackage({Dir(""), File("Game.sh"), File("a.ucas")});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].name, "other");
  EXPECT_EQ(one[0].items, (std::vector<size_t>{0, 1, 2}));
}

// Too many packs: the neighbours with the smallest sum are merged, the first
// such pair on a tie, until the layers fit.
TEST(SplitPackageTest, MergesTheSmallestNeighbours) {
  struct Case {
    std::vector<int64_t> sizes;
    bool engine;
    size_t max_layers;
    std::vector<std::vector<size_t>> packs;  // by the packs' positions
  };
  // With {10,1,1,10,5}, no engine and 4 layers, "other" takes one, so the packs must fit in 3. The
  // neighbour sums are 11,2,11,15, so 1+1 merge into {10,2,10,5}. Then 12,12,15 ties and the first
  // pair merges, giving {12,10,5}. With an engine only 2 fit, so 10+5 (15 against 22) merge next.
  // {3,3,3,3} in 2 goes {6,3,3} and then {6,6}.
  const Case cases[] = {
      {{10, 1, 1, 10, 5}, false, 4, {{0, 1, 2}, {3}, {4}}},
      {{10, 1, 1, 10, 5}, true, 4, {{0, 1, 2}, {3, 4}}},
      {{3, 3, 3, 3}, false, 3, {{0, 1}, {2, 3}}},
      {{1, 2, 3}, false, 32, {{0}, {1}, {2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sizes) + (c.engine ? " and an engine" : ""));
    std::vector<PackageItem> items = {Dir("")};
    if (c.engine) items.push_back(Dir("Engine"));
    // The position of the first pack among the items.
    const size_t first = items.size();
    for (size_t i = 0; i < c.sizes.size(); ++i) items.push_back(File(fmt::format("p{}.pak", i), c.sizes[i]));
    std::vector<LayerPart> parts = SplitPackage(items, c.max_layers);
    // Besides the packs, one "other" layer and, when there is an Engine folder, one engine layer
    // first.
    ASSERT_EQ(parts.size(), c.packs.size() + (c.engine ? 2 : 1));
    for (size_t i = 0; i < c.packs.size(); ++i) {
      const LayerPart& part = parts[i + (c.engine ? 1 : 0)];
      EXPECT_EQ(part.name, fmt::format("paks-{:02}", i + 1));
      std::vector<size_t> want;
      for (size_t p : c.packs[i]) want.push_back(first + p);
      EXPECT_EQ(part.items, want);
    }
  }
}

// The layer name goes before a ".tar.gz" or ".tgz" suffix, or is appended with a dash when there
// is no such suffix. A name that is nothing but ".tar.gz" also gets it appended.
TEST(SplitPackageTest, LayerFileNames) {
  EXPECT_EQ(LayerFileName("project.tar.gz", "engine"), "project-engine.tar.gz");
  EXPECT_EQ(LayerFileName("game.tgz", "paks-01"), "game-paks-01.tgz");
  EXPECT_EQ(LayerFileName("out", "other"), "out-other");
  EXPECT_EQ(LayerFileName(".tar.gz", "other"), ".tar.gz-other");
}

// Split mode: the layers hold, between them, exactly the entries of the one
// archive, each layout rule kept; a Windows layer opens with its two folders.
TEST(BuildRecordTest, SplitLayersHoldTheOneArchivesEntries) {
  for (bool windows : {false, true}) {
    SCOPED_TRACE(windows ? "windows" : "linux");
    TempDir dir;
    const std::string pkg = dir.Join("pkg");
    if (windows) {
      testsupport::MakeWindowsPackage(pkg);
    } else {
      testsupport::MakeLinuxPackage(pkg);
    }
    // The .ucas and .utoc named Game join Game.pak. pakchunk1-Linux.pak and its .ucas form a
    // second pack. global.utoc has no .pak, so it goes to "other".
    for (const char* f : {"Game.ucas", "Game.utoc", "pakchunk1-Linux.pak", "pakchunk1-Linux.ucas", "global.utoc"}) {
      WriteFile(pkg + "/Game/Content/Paks/" + f, f);
    }
    Settle(pkg);
    testsupport::WindowsDriveFileSystem drive(dir.path());
    std::vector<Outcome> outcomes;
    for (bool split : {false, true}) {
      Call call{.source = pkg, .dest_folder = dir.Join(split ? "split" : "one"), .split_layers = split};
      if (windows) {
        // Assigning the whole struct resets every field not named here to its default.
        call = {.source = "C:\\pkg",
                .dest_folder = split ? "C:\\split" : "C:\\one",
                .fs = &drive,
                .rules = platform::path::Windows(),
                .split_layers = split};
      }
      outcomes.push_back(CreateArchive(call));
      ASSERT_TRUE(outcomes.back().status) << outcomes.back().status.error().Message();
    }
    const Outcome& split = outcomes[1];
    EXPECT_EQ(split.t.layer_files,
              (std::vector<std::string>{"project-engine.tar.gz", "project-paks-01.tar.gz", "project-paks-02.tar.gz",
                                        "project-other.tar.gz"}));
    // Split mode records per-layer digests instead of one archive digest.
    EXPECT_EQ(split.t.archive_digests, std::nullopt);
    EXPECT_EQ(outcomes[0].t.layer_files, std::vector<std::string>{});
    // Both modes count the same items, so their progress output is identical.
    EXPECT_EQ(split.progress, outcomes[0].progress);

    std::map<std::string, nlohmann::json> one;
    for (const auto& e : List(dir.Join("one/project.tar.gz"))) one[e["name"]] = e;
    std::map<std::string, nlohmann::json> all;
    std::map<std::string, std::vector<std::string>> by_layer;
    for (size_t i = 0; i < split.t.layer_files.size(); ++i) {
      const std::string archive = dir.Join("split/" + split.t.layer_files[i]);
      SCOPED_TRACE(archive);
      ExpectFixedGzip(archive);
      EXPECT_EQ(split.t.layer_digests[i].digest.String(),
                "sha256:" + RunShell("sha256sum < " + ShellQuote(archive)).out.substr(0, 64));
      nlohmann::json list = List(archive);
      if (windows) {
        ASSERT_GE(list.size(), 3u);
        EXPECT_EQ(list[0]["name"], "Files");
        EXPECT_EQ(list[1]["name"], "Hives");
        EXPECT_EQ(list[2]["name"], "Files/UE");
      }
      for (const auto& e : list) {
        const std::string name = e["name"];
        // An entry may appear in more than one layer only if it is a folder repeated with
        // identical headers.
        if (all.contains(name)) {
          EXPECT_EQ(all[name], e) << "a folder repeated with other headers";
          EXPECT_EQ(e["type"], "5") << name;
        }
        all[name] = e;
        if (e["type"] != "5") by_layer[split.t.layer_files[i]].push_back(name);
      }
    }
    // Together, the layers hold exactly the one archive's entries with the same headers.
    EXPECT_EQ(all, one);
    const std::string top = windows ? "Files/UE" : "/opt/project";
    EXPECT_EQ(by_layer["project-paks-01.tar.gz"],
              (std::vector<std::string>{top + "/Game/Content/Paks/Game.pak", top + "/Game/Content/Paks/Game.ucas",
                                        top + "/Game/Content/Paks/Game.utoc"}));
    EXPECT_EQ(by_layer["project-paks-02.tar.gz"],
              (std::vector<std::string>{top + "/Game/Content/Paks/pakchunk1-Linux.pak",
                                        top + "/Game/Content/Paks/pakchunk1-Linux.ucas"}));
    // Apart from folders, the engine layer holds only items under Engine.
    for (const std::string& n : by_layer["project-engine.tar.gz"]) EXPECT_TRUE(n.starts_with(top + "/Engine/")) << n;
    for (const std::string& n : by_layer["project-other.tar.gz"]) {
      EXPECT_FALSE(n.starts_with(top + "/Engine/") || n.ends_with(".pak")) << n;
    }
  }
}

// The fields are checked in this order: entry point, OS type, source folder. The first empty one
// names the error. root_path is never required.
TEST(BuildRecordTest, PreRunCheck) {
  struct Case {
    uescanner::ScanResult scan;
    std::string error;
  };
  const Case cases[] = {
      {{}, "Entry point path not set or unable to be found"},
      {{.entry_point_path = "/p/Game.sh"}, "OS Type not set or unable to be found"},
      {{.entry_point_path = "/p/Game.sh", .os_type = "Linux"}, "Source Folder can not be blank"},
      {{.entry_point_path = "/p/Game.sh", .source_folder = "/p", .os_type = "Linux"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Status st = PreRunCheck(c.scan);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
  }
}

// The strings exercise JSON escaping: backslashes, angle brackets, an ampersand, quotes, a
// non-ASCII letter, U+2028, a byte that is not valid UTF-8, and a tab.
BuildRecord SampleRecord(const std::string& folder) {
  BuildRecord t;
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
  BuildRecord t = SampleRecord(dir.path());
  // An encoding error would show as an empty string.
  EXPECT_EQ(EncodeResult(t).value_or(""), want);

  // The file is result.json in the record's destination folder.
  ASSERT_TRUE(WriteResultFile(t));
  const std::string path = dir.Join("result.json");
  EXPECT_EQ(ReadFile(path), want);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mode is exactly 0644, regardless of the umask.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // A shorter record replaces a longer one whole.
  BuildRecord shorter;
  shorter.destination_folder = dir.path();
  // A record with only a folder still writes every member, each as an empty string.
  ASSERT_TRUE(WriteResultFile(shorter));
  EXPECT_EQ(ReadFile(path), "{\n\"UEScanner\": {\n\"EntryPointPath\": \"\",\n\"RootPath\": \"\",\n"
                            "\"SourceFolder\": \"\",\n\"OSType\": \"\"\n},\n\"DestinationFolder\": \"" +
                                dir.path() + "\",\n\"DestinationFile\": \"\",\n\"ContainerDestinationPath\": \"\"\n}");
}

// A record of split mode has one member more, last, and reads back whole.
TEST(ResultFileTest, SplitRecord) {
  BuildRecord t = SampleRecord("/tmp/x");
  t.layer_files = {"project-engine.tar.gz", "project-other.tar.gz"};
  auto bytes = EncodeResult(t);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  // Layers is written after ContainerDestinationPath, as an array of the file names.
  EXPECT_TRUE(bytes->ends_with("\"ContainerDestinationPath\": \"/UE\",\n\"Layers\": [\n\"project-engine.tar.gz\",\n"
                               "\"project-other.tar.gz\"\n]\n}"))
      << *bytes;
  auto back = DecodeResult(*bytes);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->layer_files, t.layer_files);
  // The decoded record reports split mode, since it has layers again.
  EXPECT_TRUE(back->Split());
}

TEST(ResultFileTest, FailedWriteLeavesThePreviousRecordWhole) {
  TempDir dir;
  BuildRecord t = SampleRecord(dir.path());
  ASSERT_TRUE(WriteResultFile(t));
  const std::string before = ReadFile(dir.Join("result.json"));
  for (bool fail_close : {false, true}) {
    SCOPED_TRACE(fail_close ? "close fails" : "write fails");
    FaultyFs faulty;
    // One pass fails the writes, the other the close.
    faulty.fail_writes = !fail_close;
    faulty.fail_close = fail_close;
    BuildRecord shorter;
    shorter.destination_folder = dir.path();
    // WriteResultFile takes the file system as a second argument, so the faults reach it.
    EXPECT_FALSE(WriteResultFile(shorter, faulty));
    EXPECT_EQ(ReadFile(dir.Join("result.json")), before);
    auto names = fs::Default().ReadDirNames(dir.path());
    ASSERT_TRUE(names);
    // No temporary file is left beside result.json.
    EXPECT_EQ(*names, std::vector<std::string>{"result.json"});
  }
}

TEST(ResultFileTest, ReadBack) {
  TempDir dir;
  BuildRecord t = SampleRecord(dir.path());
  ASSERT_TRUE(WriteResultFile(t));
  auto back = ReadResultFile(dir.path());
  ASSERT_TRUE(back) << back.error().Message();
  BuildRecord want = t;
  want.ue_scanner.source_folder = "C:\\pkgs\\caf\xc3\xa9 \xe2\x80\xa8\xef\xbf\xbd\t";  // the invalid byte is gone
  // The counters are never stored, so they read back as 0.
  want.file_count = want.current_file_number = 0;
  EXPECT_EQ(*back, want);

  // Members match ignoring case; unknown ones are ignored, missing ones stay empty.
  auto loose = DecodeResult(R"({"uescanner": {"entrypointPATH": "/p/Game.sh", "ostype": "Linux", "Extra": 1},
                                "destinationfolder": "/tmp/x", "Unknown": [1, 2],
                                "containerDestinationPath": "/opt/project"})");
  ASSERT_TRUE(loose) << loose.error().Message();
  BuildRecord loose_want;
  loose_want.ue_scanner = {.entry_point_path = "/p/Game.sh", .os_type = "Linux"};
  loose_want.destination_folder = "/tmp/x";
  loose_want.container_destination_path = "/opt/project";
  EXPECT_EQ(*loose, loose_want);

  // A missing result file gives an error that fs::IsNotExist recognises.
  auto missing = ReadResultFile(dir.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fs::IsNotExist(missing.error())) << missing.error().Message();
  // A member of the wrong JSON type fails the whole decode, with a message naming the field's
  // path.
  auto wrong = DecodeResult(R"({"UEScanner": {"OSType": 5}})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "json: cannot read number 5 into field BuildRecord.UEScanner.OSType (a string)");
}

}  // namespace
}  // namespace container
