/*
 * Builds the gzip-compressed tar archive of a package folder and keeps a JSON record of the build.
 * Tarball::Create checks the folder, takes or searches for the entry point, asks for the container
 * destination path and counts the items. It then opens the output file and hands it to
 * WriteArchive. WriteArchive sends the tar stream to a hash and the compressor, and the compressed
 * bytes to the file, a second hash and a byte counter, so both digests and the size come out of
 * one pass. Archiver turns each walked item into a header whose name, owner, time and mode follow
 * either the Linux or the Windows layout. StoredTarball mirrors the persisted fields for
 * result.json, which is written through a temporary file and a rename.
 */
#include "container/tarball.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "platform/json/bind.h"
#include "platform/log/log.h"
#include "platform/tar/tar.h"
#include "quarrystack/compression/parallel_gzip.h"
#include "quarrystack/windows/windows.h"

namespace container {
namespace {

namespace fs = platform::fs;
namespace io = platform::io;
namespace json = platform::json;
namespace log = platform::log;
namespace path = platform::path;
namespace tar = platform::tar;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::Unexpected;

constexpr int kGzipLevel = 6;
// Owner and group of every item of a Linux package: the base image's
// unprivileged user.
constexpr int64_t kLinuxOwner = 1000;
// Items named like the launch script are made runnable by everyone.
constexpr int64_t kEntryPointMode = 0777;
// The two top-level folders of the Windows layer layout.
constexpr std::string_view kWindowsFilesDir = "Files";
constexpr std::string_view kWindowsHivesDir = "Hives";
// Read and search for everyone, no write. The headers of these two folders set nothing else.
constexpr int64_t kWindowsDirMode = 0555;

class StdoutWriter final : public io::Writer {
 public:
  // Flushes after every write so progress text reaches the terminal at once. A short write and a
  // failed flush both give the same error.
  Status Write(std::string_view data) override {
    if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout) != 0) {
      return Unexpected(Error::New("write to standard output failed"));
    }
    return platform::Ok();
  }
};

// Keeps the first error of a sequence of steps that all have to run.
void Keep(Status& first, Status next) {
  // Later steps still run, but their errors are dropped. For example, a failed tar close after a
  // failed walk still reports the walk's error.
  if (first && !next) first = std::move(next);
}

// Sockets and unknown types fail here, and that failure aborts the whole walk at that item.
Result<char> TypeFlag(fs::FileType type) {
  switch (type) {
    case fs::FileType::kRegular:
      return tar::kTypeReg;
    case fs::FileType::kDirectory:
      return tar::kTypeDir;
    case fs::FileType::kSymlink:
      return tar::kTypeSymlink;
    case fs::FileType::kCharDevice:
      return tar::kTypeChar;
    case fs::FileType::kBlockDevice:
      return tar::kTypeBlock;
    case fs::FileType::kNamedPipe:
      return tar::kTypeFifo;
    case fs::FileType::kSocket:
      return Unexpected(Error::New("tar: sockets not supported"));
    case fs::FileType::kOther:
      break;
  }
  return Unexpected(Error::New("tar: unknown file type"));
}

// Writes the items of one Tarball into a tar stream.
class Archiver {
 public:
  // REQUIRES: t, env and out outlive the archiver.
  Archiver(Tarball& t, const TarballEnv& env, tar::Writer& out) : t_(t), env_(env), out_(out) {}

  // The "Files" and "Hives" folders that open a Windows layer.
  Status AddWindowsFolders() {
    for (std::string_view name : {kWindowsFilesDir, kWindowsHivesDir}) {
      tar::Header h;
      h.typeflag = tar::kTypeDir;
      h.name = std::string(name);
      h.mode = kWindowsDirMode;
      // The error names the folder, as in "writing Hives directory: disk full".
      if (Status st = out_.WriteHeader(h); !st) {
        return Unexpected(platform::Wrapf(st.error(), "writing {} directory", name));
      }
    }
    return platform::Ok();
  }

  // The walk callback: one entry per item. Returns the first failure.
  Status AddFile(const std::string& item_path, const fs::FileInfo* info, const Error& walk_err) {
    // A walk error for this item ends the walk before the counter moves.
    if (walk_err) return Unexpected(walk_err);
    // The running count shows against file_count as "\t3/18\r" on the progress writer.
    ++t_.current_file_number;
    // The progress line is a courtesy to a terminal; failing to show it
    // does not fail the build.
    env_.progress->Write(fmt::format("\t{}/{}\r", t_.current_file_number, t_.file_count)).IgnoreError();

    // The header is written first. Only regular files then get content copied, so other types
    // carry no data.
    PW_TRY(out_.WriteHeader(PW_TRY(HeaderFor(item_path, *info))));
    if (!info->IsRegular()) return platform::Ok();

    auto file = PW_TRY(env_.fs->Open(item_path));
    // The file is closed before the copy result is checked, so a failed copy still releases it.
    auto copied = io::Copy(out_, *file);
    file->Close().IgnoreError();  // read-only: nothing to lose
    if (!copied) return Unexpected(copied.error());
    return platform::Ok();
  }

 private:
  Result<tar::Header> HeaderFor(const std::string& item_path, const fs::FileInfo& info) const {
    const bool windows = t_.ue_scanner.os_type == uescanner::kWin64;
    tar::Header h;
    h.typeflag = PW_TRY(TypeFlag(info.type));
    h.mode = info.mode;
    if (info.IsSymlink()) {
      // The link's own target: the item's name would make it point at itself.
      h.linkname = info.link_target.empty() ? PW_TRY(env_.fs->Readlink(item_path)) : info.link_target;
    }
    // Only regular files get a size, which matches the bytes AddFile copies after the header.
    if (info.IsRegular()) h.size = info.size;
    h.devmajor = info.dev_major;
    h.devminor = info.dev_minor;

    // Only the leading package folder goes: the same text deeper down the
    // tree is part of the item's own path.
    std::string_view relative = item_path;
    if (relative.starts_with(t_.ue_scanner.source_folder)) relative.remove_prefix(t_.ue_scanner.source_folder.size());
    // The rules join the destination with the stripped rest of the path: "/opt/project" and
    // "/Engine/pipe" give "/opt/project/Engine/pipe". Backslashes from Windows rules then become
    // the slashes tar names use.
    h.name = env_.rules.Join({t_.container_destination_path, relative});
    std::replace(h.name.begin(), h.name.end(), '\\', '/');

    if (windows) {
      // Windows items go under the Files folder. They keep the exact time, including nanoseconds,
      // and get a fixed security descriptor pax record.
      h.name = path::Slash().Join({kWindowsFilesDir, h.name});
      h.mtime = {info.mtime_sec, info.mtime_nsec};
      h.SetPaxRecord(quarrystack::windows::kSecurityDescriptorRecord,
                     std::string(quarrystack::windows::kUserOwnerAndGroupSID));
    } else {
      h.uid = kLinuxOwner;
      h.gid = kLinuxOwner;
      // Linux times are rounded to whole seconds: 0.7 s past the second rounds up and 0.3 s stays,
      // as the tests expect kTime + 1 and kTime.
      h.mtime = {info.mtime_sec + (info.mtime_nsec >= 500000000 ? 1 : 0), 0};
      // Any item whose base name equals the entry point's base name gets 0777, wherever it sits in
      // the tree.
      if (info.name == env_.rules.Base(t_.ue_scanner.entry_point_path)) h.mode = kEntryPointMode;
    }
    return h;
  }

  Tarball& t_;
  const TarballEnv& env_;
  tar::Writer& out_;
};

// Counts the bytes written to it.
class CountingWriter final : public io::Writer {
 public:
  Status Write(std::string_view data) override {
    n_ += static_cast<int64_t>(data.size());
    return platform::Ok();
  }
  int64_t n() const { return n_; }

 private:
  int64_t n_ = 0;
};

// Writes the archive into `file` through the compressor and ends both the
// tar stream and the compressed stream, also after a failure. Returns the
// first failure, closing included. On success t.archive_digests holds the
// SHA-256 and length of what reached the file and the SHA-256 of the tar
// stream, computed on the way.
Status WriteArchive(Tarball& t, const TarballEnv& env, fs::File& file) {
  // Cleared first so that a failed run leaves no digests from an earlier one.
  t.archive_digests.reset();
  auto compressed_hash = PW_TRY(quarrystack::image::Hasher("sha256"));
  auto tar_hash = PW_TRY(quarrystack::image::Hasher("sha256"));
  CountingWriter counted;
  // The file, the compressed hash and the counter see the same compressed bytes, which gives
  // digest and size. The tar hash before the compressor sees the uncompressed stream, which gives
  // diff_id.
  io::MultiWriter to_file({&file, compressed_hash.get(), &counted});
  auto compressor = PW_TRY(env.compressor(to_file));
  io::MultiWriter to_compressor({tar_hash.get(), compressor.get()});
  tar::Writer tar_writer(to_compressor);
  Archiver archiver(t, env, tar_writer);

  // The steps run in a lambda so that PW_TRY can leave it early while the two closes below still
  // run.
  Status result = [&]() -> Status {
    log::Print("Adding files to temp tarball");
    t.current_file_number = 0;
    if (t.ue_scanner.os_type == uescanner::kWin64) PW_TRY(archiver.AddWindowsFolders());
    PW_TRY(fs::Walk(*env.fs, env.rules, t.ue_scanner.source_folder,
                    [&archiver](const std::string& p, const fs::FileInfo* info, const Error& e) {
                      return archiver.AddFile(p, info, e);
                    }));
    // Only a finished walk ends the progress line with a newline.
    env.progress->Write("\n").IgnoreError();
    return platform::Ok();
  }();
  // Both streams are closed even after a failure, so the output still ends as a valid compressed
  // stream. The tar writer closes first because its trailer has to pass through the compressor.
  Keep(result, tar_writer.Close());
  Keep(result, compressor->Close());
  // Digests are set only after both closes succeed, since the compressor can write its last bytes
  // at Close.
  PW_TRY(result);
  auto hash = [](const quarrystack::image::HashState& h) {
    return quarrystack::image::Hash{"sha256", quarrystack::image::HexEncode(h.Sum())};
  };
  t.archive_digests = quarrystack::tarball::KnownDigests{
      .digest = hash(*compressed_hash), .diff_id = hash(*tar_hash), .size = counted.n()};
  return platform::Ok();
}

// ---- The stored form.

struct StoredScanner {
  std::string entry_point_path;
  std::string root_path;
  std::string source_folder;
  std::string os_type;
};

// The fields of result.json. file_count, current_file_number and archive_digests are not stored,
// so they read back as zero or empty.
struct StoredTarball {
  StoredScanner ue_scanner;
  std::string destination_folder;
  std::string destination_file;
  std::string container_destination_path;
};

// Overloaded on a pointer to each stored struct, so every struct has its own static field table
// with its JSON names.
const json::Fields<StoredScanner>& JsonFields(const StoredScanner*) {
  static const json::Fields<StoredScanner> fields{"UEScanner",
                                                  {
                                                      json::Field("EntryPointPath", &StoredScanner::entry_point_path),
                                                      json::Field("RootPath", &StoredScanner::root_path),
                                                      json::Field("SourceFolder", &StoredScanner::source_folder),
                                                      json::Field("OSType", &StoredScanner::os_type),
                                                  }};
  return fields;
}

const json::Fields<StoredTarball>& JsonFields(const StoredTarball*) {
  static const json::Fields<StoredTarball> fields{
      "Tarball",
      {
          json::Field("UEScanner", &StoredTarball::ue_scanner),
          json::Field("DestinationFolder", &StoredTarball::destination_folder),
          json::Field("DestinationFile", &StoredTarball::destination_file),
          json::Field("ContainerDestinationPath", &StoredTarball::container_destination_path),
      }};
  return fields;
}

StoredTarball ToStored(const Tarball& t) {
  return {
      .ue_scanner = {.entry_point_path = t.ue_scanner.entry_point_path,
                     .root_path = t.ue_scanner.root_path,
                     .source_folder = t.ue_scanner.source_folder,
                     .os_type = t.ue_scanner.os_type},
      .destination_folder = t.destination_folder,
      .destination_file = t.destination_file,
      .container_destination_path = t.container_destination_path,
  };
}

Tarball FromStored(StoredTarball s) {
  Tarball t;
  t.ue_scanner.entry_point_path = std::move(s.ue_scanner.entry_point_path);
  t.ue_scanner.root_path = std::move(s.ue_scanner.root_path);
  t.ue_scanner.source_folder = std::move(s.ue_scanner.source_folder);
  t.ue_scanner.os_type = std::move(s.ue_scanner.os_type);
  t.destination_folder = std::move(s.destination_folder);
  t.destination_file = std::move(s.destination_file);
  t.container_destination_path = std::move(s.container_destination_path);
  return t;
}

}  // namespace

// A missing folder gets "does not exist". Every other listing failure is worded "is not a
// directory", with the cause kept attached.
Status CheckSourceFolder(std::string_view folder, fs::FileSystem& fs) {
  log::Print("Checking source folder for project files\n");
  auto names = fs.ReadDirNames(folder);
  if (!names) {
    std::string_view what = fs::IsNotExist(names.error()) ? "does not exist" : "is not a directory";
    return Unexpected(platform::WithCause(fmt::format("package Folder {}, {}", folder, what), names.error()));
  }
  // An empty folder fails here, before any search or lookup happens.
  if (names->empty()) return Unexpected(platform::Errorf("package Folder {}, can not be empty", folder));
  return platform::Ok();
}

// The scan starts with root_path set to the given folder and with the entry point and source
// folder cleared, so Start has to fill both. The tests show it narrowing source_folder to the
// launch script's folder.
Status EntryPointSearch(uescanner::UEScanner& scanner, const uescanner::Env& env) {
  scanner.root_path = scanner.source_folder;
  scanner.entry_point_path.clear();
  scanner.source_folder.clear();
  if (Status st = scanner.Start(env); !st) {
    // The trailing backspace is part of the message users have always seen.
    return Unexpected(platform::WithCause(
        fmt::format("Failed to check for required files: {}\b", st.error().Message()), st.error()));
  }
  return platform::Ok();
}

// Counts every walked item, including the root folder itself: 18 for the Linux test package. The
// first walk error stops the count.
Result<int64_t> GetFileCount(std::string_view folder, fs::FileSystem& fs, const path::Rules& rules) {
  int64_t count = 0;
  PW_TRY(fs::Walk(fs, rules, folder, [&count](const std::string&, const fs::FileInfo*, const Error& e) -> Status {
    if (e) return Unexpected(e);
    ++count;
    return platform::Ok();
  }));
  return count;
}

// Checks run in a fixed order, and only the first missing field is reported.
Status PreRunCheck(const uescanner::UEScanner& scanner) {
  if (scanner.entry_point_path.empty()) {
    return Unexpected(Error::New("Entry point path not set or unable to be found"));
  }
  if (scanner.os_type.empty()) return Unexpected(Error::New("OS Type not set or unable to be found"));
  if (scanner.source_folder.empty()) return Unexpected(Error::New("Source Folder can not be blank"));
  return platform::Ok();
}

Result<std::unique_ptr<fs::File>> TempFileCheck(std::string_view folder, std::string_view file,
                                                fs::FileSystem& fs) {
  log::Print("Temp File check\n");
  // Only a missing folder is created, with its parents. Any other Stat error falls through to the
  // open, which then reports it.
  if (auto info = fs.Stat(folder); !info && fs::IsNotExist(info.error())) {
    PW_TRY(fs.MkdirAll(folder, 0777));
  }
  // Truncated so that an older, longer archive leaves no tail behind.
  return fs.OpenFile(path::Slash().Join({folder, file}), fs::kReadWrite | fs::kCreate | fs::kTruncate, 0666);
}

Result<std::unique_ptr<io::WriteCloser>> NewGzipCompressor(io::Writer& out) {
  return quarrystack::compression::gzip::NewParallelGzipCompressor(kGzipLevel)(out);
}

io::Writer& StandardOutput() {
  static StdoutWriter* writer = new StdoutWriter();  // never destroyed: usable during exit
  return *writer;
}

Status Tarball::Create(std::string_view entry_point, const TarballEnv& env) {
  const uescanner::Env scan_env{.fs = env.fs, .rules = env.rules};
  PW_TRY(CheckSourceFolder(ue_scanner.source_folder, *env.fs));

  if (!entry_point.empty()) {
    ue_scanner.entry_point_path = std::string(entry_point);
  } else {
    log::Print("Running Pre Checks");
    PW_TRY(EntryPointSearch(ue_scanner, scan_env));
    log::Print("Pre Checks run successfully");
  }

  // Cleared before the lookup so that a failed lookup leaves no stale path.
  container_destination_path.clear();
  {
    // A destination_dir set in the environment replaces the default lookup.
    auto dir = env.destination_dir ? env.destination_dir(ue_scanner.os_type)
                                   : GetContainerDestinationDir(ue_scanner.os_type);
    if (!dir) return Unexpected(platform::Wrap(dir.error(), "Unable to set the container destination path"));
    container_destination_path = std::move(*dir);
  }

  auto count = GetFileCount(ue_scanner.source_folder, *env.fs, env.rules);
  // file_count is set even when counting fails, to 0.
  file_count = count.value_or(0);
  if (!count) return Unexpected(count.error());

  // Runs after the search and the lookup, so it covers both a given entry point and a found one.
  PW_TRY(PreRunCheck(ue_scanner));

  log::Print("");
  log::Print("Starting Image Build");
  log::Print("");
  log::Printf("UE Package Folder: {}\n", ue_scanner.source_folder);
  log::Printf("Entrypoint script: {}\n", ue_scanner.entry_point_path);
  log::Printf("Destination folder: {}\n", destination_folder);
  log::Printf("Tarball location: {}\n", env.rules.Join({destination_folder, destination_file}));
  log::Printf("OS Type: {}\n", ue_scanner.os_type);
  log::Print("");
  // This line joins with slashes while the line above uses the host rules. Under Windows rules
  // they show "C:\out\project.tar.gz" and "C:\out/project.tar.gz".
  log::Printf("Adding files from {}\n", path::Slash().Join({destination_folder, destination_file}));

  auto file = TempFileCheck(destination_folder, destination_file, *env.fs);
  if (!file) {
    return Unexpected(platform::WithCause(
        fmt::format("could not create tarball file '{}', got error '{}'", destination_folder, file.error().Message()),
        file.error()));
  }
  Status result = WriteArchive(*this, env, **file);
  // The file is closed even after a failed write. A close error counts only when writing
  // succeeded, so bytes that never reached the disk still fail the build.
  Keep(result, (*file)->Close());
  if (!result) return result;
  log::Print("Adding Files Completed\n");
  return platform::Ok();
}

// ---- result.json.

Result<std::string> EncodeResult(const Tarball& t) {
  // Indented with empty prefix and indent, which puts every member on its own unindented line.
  return json::Marshal(ToStored(t), json::EncodeOptions::Indented("", ""));
}

Result<Tarball> DecodeResult(std::string_view text) {
  StoredTarball stored;
  PW_TRY(json::Unmarshal(text, stored));
  return FromStored(std::move(stored));
}

std::string ResultFilePath(std::string_view destination_folder, const path::Rules& rules) {
  return rules.Join({destination_folder, kResultFileName});
}

// Written beside the old file and renamed over it: a reader (another run
// with --skip-building) never sees a half-written record, and a failed write
// leaves the previous one whole.
Status WriteResultFile(const Tarball& t, fs::FileSystem& fs, const path::Rules& rules) {
  std::string bytes = PW_TRY(EncodeResult(t));
  const std::string dest = ResultFilePath(t.destination_folder, rules);
  // The temporary file sits in the destination's own folder, so the rename stays within one
  // folder.
  auto file = PW_TRY(fs.CreateTemp(rules.Dir(dest), "result.json.*.tmp"));
  const std::string temp = file->Name();
  Status result = file->Write(bytes);
  Keep(result, file->Close());
  // The temporary file gets 0644 before it takes the final name, so result.json always has that
  // mode.
  if (result) result = fs.Chmod(temp, 0644);
  if (result) result = fs.Rename(temp, dest);
  // On any failure the temporary file is removed, which leaves only the previous record.
  if (!result) fs.Remove(temp).IgnoreError();
  return result;
}

Result<Tarball> ReadResultFile(std::string_view destination_folder, fs::FileSystem& fs, const path::Rules& rules) {
  // A missing file keeps its not-exist error, so callers can tell it apart from bad content.
  auto file = PW_TRY(fs.Open(ResultFilePath(destination_folder, rules)));
  StoredTarball stored;
  Status result = json::Decode(*file, stored);
  file->Close().IgnoreError();  // read-only: nothing to lose
  if (!result) return Unexpected(result.error());
  return FromStored(std::move(stored));
}

}  // namespace container
