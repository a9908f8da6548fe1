/*
 * Turns a package folder into one gzip-compressed tar archive or, in split mode, several layer
 * archives, and stores the build's description as result.json. BuildRecord::Create checks the
 * folder, takes or scans for the entry point, picks the path inside the container, and lists this
 * run's own output files so no walk packs them. Without split mode it counts the items and then
 * streams one walk through an Archiver. In split mode it walks once (WalkPackage), groups the
 * items with SplitPackage and writes one archive per group, all from the recorded walk. Create and
 * the Archiver share the record's file_count and current_file_number for the progress line, and
 * the Stored types map the record to and from the JSON of result.json.
 */
#include "container/build_record.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "platform/json/bind.h"
#include "platform/log/log.h"
#include "platform/tar/tar.h"
#include "platform/text/text.h"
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

// The compression level handed to the parallel gzip compressor in NewGzipCompressor.
constexpr int kGzipLevel = 6;
// Owner and group of every item of a Linux package: the base image's
// unprivileged user.
constexpr int64_t kLinuxOwner = 1000;
// Items named like the launch script are made runnable by everyone.
constexpr int64_t kEntryPointMode = 0777;
// The two top-level folders of the Windows layer layout.
constexpr std::string_view kWindowsFilesDir = "Files";
constexpr std::string_view kWindowsHivesDir = "Hives";
// Mode of the Files and Hives folder entries: read and search for everyone, no write.
constexpr int64_t kWindowsDirMode = 0555;

// Backs StandardOutput; flushes after every write, and a short write or a failed flush counts as a
// failure.
class StdoutWriter final : public io::Writer {
 public:
  Status Write(std::string_view data) override {
    if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout) != 0) {
      return Unexpected(Error::New("write to standard output failed"));
    }
    return platform::Ok();
  }
};

// Keeps the first error of a sequence of steps that all have to run.
void Keep(Status& first, Status next) {
  // The first failure wins: with a tar close error followed by a compressor close error, the tar
  // error is the one returned; an ok `next` never replaces anything.
  if (first && !next) first = std::move(next);
}

// Sockets and kOther types have no tar entry, so such an item fails HeaderFor, and with it the
// whole archive, wrapped by AddItem as "adding <path>".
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

// The path of an item below the package folder, slash-separated ("" for
// the folder itself). Only the leading package folder goes: the same text
// deeper down the tree is part of the item's own path.
std::string RelativePath(std::string_view item_path, std::string_view source_folder, const path::Rules& rules) {
  // A textual prefix test: with source folder "/pkg", "/pkg/Game/a.pak" gives "Game/a.pak" and
  // "/pkg" itself gives "".
  std::string_view relative = item_path;
  if (relative.starts_with(source_folder)) relative.remove_prefix(source_folder.size());
  while (!relative.empty() && rules.IsSeparator(relative.front())) relative.remove_prefix(1);
  // Under Windows rules "C:\pkg\Game\a.pak" with folder "C:\pkg" gives "Game/a.pak"; elsewhere a
  // backslash stays part of the name.
  return rules.windows() ? rules.ToSlash(relative) : std::string(relative);
}

// A file this run writes into the temp folder, which the archive must not
// hold when that folder lies inside the package.
struct OwnFile {
  // Cleaned and absolute so that IsOwn can compare it by text with a cleaned walk path.
  std::string path;  // cleaned, absolute
  std::string_view what;  // "the archive", "the build record"
};

// Writes the items of one BuildRecord into a tar stream.
class Archiver {
 public:
  // REQUIRES: t, env, out and own outlive the archiver.
  Archiver(BuildRecord& t, const BuildEnv& env, tar::Writer& out, const std::vector<OwnFile>& own)
      : t_(t), env_(env), out_(out), own_(own) {}

  // The "Files" and "Hives" folders that open a Windows layer.
  Status AddWindowsFolders() {
    // Only a kWin64 package gets the two top folders; WriteArchive calls this for every archive,
    // so in split mode each Windows layer opens with them.
    if (t_.ue_scanner.os_type != uescanner::kWin64) return platform::Ok();
    for (std::string_view name : {kWindowsFilesDir, kWindowsHivesDir}) {
      tar::Header h;
      h.typeflag = tar::kTypeDir;
      h.name = std::string(name);
      h.mode = kWindowsDirMode;
      if (Status st = out_.WriteHeader(h); !st) {
        return Unexpected(platform::Wrapf(st.error(), "writing {} directory", name));
      }
    }
    return platform::Ok();
  }

  // The walk callback: one entry per item, but none for the files this run
  // writes. Returns the first failure.
  Status AddFile(const std::string& item_path, const fs::FileInfo* info, const Error& walk_err) {
    // A walk error ends the walk and the archive, returned unchanged.
    if (walk_err) return Unexpected(walk_err);
    // Own files are skipped without counting, as GetFileCount skipped them, so the progress total
    // matches the items actually added.
    if (LeftOut(item_path, own_, env_.rules)) return platform::Ok();
    return AddItem(item_path, *info, true);
  }

  // One entry for an item; `counted` items advance the progress line.
  Status AddItem(const std::string& item_path, const fs::FileInfo& info, bool counted) {
    // In split mode the folders a layer repeats from another layer come with counted false, so
    // each item advances the count only once across all layers.
    if (counted) {
      ++t_.current_file_number;
      // The progress line is a courtesy to a terminal; failing to show it
      // does not fail the build.
      env_.progress->Write(fmt::format("\t{}/{}\r", t_.current_file_number, t_.file_count)).IgnoreError();
    }
    if (Status st = WriteItem(item_path, info); !st) {
      // Errors name the item relative to the package, with "." for the package folder itself, e.g.
      // adding "Game/a.pak".
      std::string relative = RelativePath(item_path, t_.ue_scanner.source_folder, env_.rules);
      return Unexpected(
          platform::Wrapf(st.error(), "adding {}", platform::text::Quote(relative.empty() ? "." : relative)));
    }
    return platform::Ok();
  }

  // The file of `own` that item_path names, or null.
  static const OwnFile* IsOwn(const std::string& item_path, const std::vector<OwnFile>& own,
                              const path::Rules& rules) {
    const std::string cleaned = rules.Clean(item_path);
    for (const OwnFile& f : own) {
      // Under Windows rules the names compare without regard to letter case; elsewhere they must
      // match exactly.
      if (rules.windows() ? platform::text::EqualFold(cleaned, f.path) : cleaned == f.path) return &f;
    }
    return nullptr;
  }

  // Whether item_path is one of `own`, logging that it is left out.
  static bool LeftOut(const std::string& item_path, const std::vector<OwnFile>& own, const path::Rules& rules) {
    const OwnFile* f = IsOwn(item_path, own, rules);
    if (f != nullptr) log::Printf("{}: file is {}; not dumped", item_path, f->what);
    return f != nullptr;
  }

 private:
  Status WriteItem(const std::string& item_path, const fs::FileInfo& info) {
    // Header first; only a regular file has content after it, so folders, links and devices end
    // with the header.
    PW_TRY(out_.WriteHeader(PW_TRY(HeaderFor(item_path, info))));
    if (!info.IsRegular()) return platform::Ok();

    auto file = PW_TRY(env_.fs->Open(item_path));
    auto copied = io::Copy(out_, *file);
    // The file is released before the copy result is checked, so it is closed on the error path
    // too.
    file.reset();  // read-only: closed without a word
    if (!copied) return Unexpected(copied.error());
    // A file that shrank since it was examined would leave its entry short,
    // and the next item's header would fail for it.
    if (static_cast<int64_t>(*copied) != info.size) {
      return Unexpected(platform::WithCause(
          fmt::format("the file shrank while it was read ({} of {} bytes)", *copied, info.size), tar::ErrMissedData));
    }
    return platform::Ok();
  }

  Result<tar::Header> HeaderFor(const std::string& item_path, const fs::FileInfo& info) const {
    // The layout follows the package's OS type from the scan, not the host's path rules: a Windows
    // package archived on Linux still gets the Files/ layout.
    const bool windows = t_.ue_scanner.os_type == uescanner::kWin64;
    tar::Header h;
    h.typeflag = PW_TRY(TypeFlag(info.type));
    h.mode = info.mode;
    if (info.IsSymlink()) {
      // The link's own target: the item's name would make it point at itself.
      h.linkname = info.link_target.empty() ? PW_TRY(env_.fs->Readlink(item_path)) : info.link_target;
    }
    // Only regular files carry a size; every other entry has no data.
    if (info.IsRegular()) h.size = info.size;
    h.devmajor = info.dev_major;
    h.devminor = info.dev_minor;

    // Only the leading package folder goes: the same text deeper down the
    // tree is part of the item's own path.
    std::string_view relative = item_path;
    if (relative.starts_with(t_.ue_scanner.source_folder)) relative.remove_prefix(t_.ue_scanner.source_folder.size());
    // The remaining path, leading separator included, is joined under container_destination_path
    // by the host rules; e.g. destination "app" and item "/pkg/Game/a.pak" give "app/Game/a.pak".
    h.name = env_.rules.Join({t_.container_destination_path, relative});
    // Under Windows rules a backslash separates; elsewhere it is a character
    // of the file's name.
    if (env_.rules.windows()) std::replace(h.name.begin(), h.name.end(), '\\', '/');

    if (windows) {
      // Windows entries go under "Files/" (e.g. "Files/app/Game/a.pak"), keep nanosecond times and
      // carry the fixed security descriptor as a PAX record.
      h.name = path::Slash().Join({kWindowsFilesDir, h.name});
      h.mtime = {info.mtime_sec, info.mtime_nsec};
      h.SetPaxRecord(quarrystack::windows::kSecurityDescriptorRecord,
                     std::string(quarrystack::windows::kUserOwnerAndGroupSID));
    } else {
      h.uid = kLinuxOwner;
      h.gid = kLinuxOwner;
      // Linux entries get whole seconds, rounded half up: 10.5 s gives 11, 10.4999 s gives 10, and
      // owner and group 1000.
      h.mtime = {info.mtime_sec + (info.mtime_nsec >= 500000000 ? 1 : 0), 0};
      // The whole mode is replaced, for every item whose name equals the base name of the entry
      // point path.
      if (info.name == env_.rules.Base(t_.ue_scanner.entry_point_path)) h.mode = kEntryPointMode;
    }
    // Applied after the rounding: with an epoch of 1000, a time of 1200 or of 1000.3 becomes
    // 1000.0, while 900 stays.
    if (env_.source_date_epoch) {
      const tar::Time epoch{*env_.source_date_epoch, 0};
      if (h.mtime.sec > epoch.sec || (h.mtime.sec == epoch.sec && h.mtime.nsec > 0)) h.mtime = epoch;
    }
    return h;
  }

  BuildRecord& t_;
  const BuildEnv& env_;
  tar::Writer& out_;
  const std::vector<OwnFile>& own_;
};

// Counts the bytes written to it.
class CountingWriter final : public io::Writer {
 public:
  // Discards the bytes; only their count is kept, giving the compressed length for
  // KnownDigests.size.
  Status Write(std::string_view data) override {
    n_ += static_cast<int64_t>(data.size());
    return platform::Ok();
  }
  int64_t n() const { return n_; }

 private:
  int64_t n_ = 0;
};

// Writes one archive into `file` through the compressor, its entries added
// by `add`, and ends both the tar stream and the compressed stream, also
// after a failure. Returns the first failure, closing included, or the
// SHA-256 and length of what reached the file and the SHA-256 of the tar
// stream, computed on the way.
Result<quarrystack::tarball::KnownDigests> WriteArchive(BuildRecord& t, const BuildEnv& env, fs::File& file,
                                                        const std::vector<OwnFile>& own,
                                                        const std::function<Status(Archiver&)>& add) {
  // Data path: tar writer, then the tar hash and the compressor, then the file, the compressed
  // hash and the counter, so one pass yields both digests and the length.
  auto compressed_hash = PW_TRY(quarrystack::image::Hasher("sha256"));
  auto tar_hash = PW_TRY(quarrystack::image::Hasher("sha256"));
  CountingWriter counted;
  std::vector<io::Writer*> file_writers = {&file, compressed_hash.get(), &counted};
  // The tap sees the compressed bytes of a single archive only; split runs never feed it.
  if (env.archive_tap != nullptr && !env.split_layers) file_writers.push_back(env.archive_tap);
  io::MultiWriter to_file(std::move(file_writers));
  auto compressor = PW_TRY(env.compressor(to_file));
  io::MultiWriter to_compressor({tar_hash.get(), compressor.get()});
  tar::Writer tar_writer(to_compressor);
  Archiver archiver(t, env, tar_writer, own);

  // A lambda, so that a PW_TRY failure inside leaves only the lambda and both closes below still
  // run.
  Status result = [&]() -> Status {
    log::Print("Adding files to temp tarball");
    PW_TRY(archiver.AddWindowsFolders());
    return add(archiver);
  }();
  // The tar stream is closed before the compressor, so its end blocks pass through the compressor
  // before the gzip stream ends.
  Keep(result, tar_writer.Close());
  Keep(result, compressor->Close());
  // Digests are returned only when writing and both closes succeeded.
  PW_TRY(result);
  auto hash = [](const quarrystack::image::HashState& h) {
    return quarrystack::image::Hash{"sha256", quarrystack::image::HexEncode(h.Sum())};
  };
  // digest hashes the compressed bytes as stored in the file, diff_id the uncompressed tar stream,
  // and size is the compressed length.
  return quarrystack::tarball::KnownDigests{
      .digest = hash(*compressed_hash), .diff_id = hash(*tar_hash), .size = counted.n()};
}

// Opens the archive file (CreateArchiveFile) and writes it, closing the file on
// every way out.
Result<quarrystack::tarball::KnownDigests> WriteArchiveFile(BuildRecord& t, const BuildEnv& env,
                                                            std::string_view file_name,
                                                            const std::vector<OwnFile>& own,
                                                            const std::function<Status(Archiver&)>& add) {
  auto file = CreateArchiveFile(t.destination_folder, file_name, *env.fs);
  if (!file) {
    // The message names the destination folder, with the cause's text repeated in it.
    return Unexpected(platform::WithCause(fmt::format("could not create tarball file '{}', got error '{}'",
                                                      t.destination_folder, file.error().Message()),
                                          file.error()));
  }
  auto digests = WriteArchive(t, env, **file, own, add);
  // The file is closed whether or not writing succeeded; a write failure is reported before a
  // close failure.
  Status closed = (*file)->Close();
  PW_TRY(digests);
  PW_TRY(closed);
  return digests;
}

// The package as split mode walks it: every item (but the run's own files)
// with its information, in walk order.
struct WalkedPackage {
  // Three parallel vectors with one index per item; LayerPart items and folders hold these
  // indexes.
  std::vector<std::string> paths;
  std::vector<fs::FileInfo> infos;
  std::vector<PackageItem> items;
};

// One walk whose recorded information serves every layer later, with no second stat of any item;
// own files are left out here already.
Result<WalkedPackage> WalkPackage(const BuildRecord& t, const BuildEnv& env, const std::vector<OwnFile>& own) {
  WalkedPackage w;
  PW_TRY(fs::Walk(*env.fs, env.rules, t.ue_scanner.source_folder,
                  [&](const std::string& p, const fs::FileInfo* info, const Error& e) -> Status {
                    if (e) return Unexpected(e);
                    if (Archiver::LeftOut(p, own, env.rules)) return platform::Ok();
                    w.items.push_back({.relative = RelativePath(p, t.ue_scanner.source_folder, env.rules),
                                       .dir = info->IsDir(),
                                       .regular = info->IsRegular(),
                                       .size = info->IsRegular() ? info->size : 0});
                    w.paths.push_back(p);
                    w.infos.push_back(*info);
                    return platform::Ok();
                  }));
  return w;
}

// The archives this run writes, and result.json, as absolute clean paths.
Result<std::vector<OwnFile>> OwnFiles(const BuildRecord& t, const BuildEnv& env,
                                      const std::vector<std::string>& archives) {
  std::string folder = t.destination_folder;
  // A relative destination folder is made absolute against the working directory before the names
  // are built.
  if (!env.rules.IsAbs(folder)) folder = env.rules.Abs(folder, PW_TRY(env.fs->Getwd()));
  std::vector<OwnFile> own;
  // E.g. folder "/w/.temp" and archive "project.tar.gz" give "/w/.temp/project.tar.gz".
  for (const std::string& a : archives) own.push_back({env.rules.Clean(env.rules.Join({folder, a})), "the archive"});
  own.push_back({env.rules.Clean(ResultFilePath(folder, env.rules)), "the build record"});
  return own;
}

// Case-insensitive: ".PAK" and ".Utoc" match as well.
bool IsPackExtension(std::string_view ext) {
  return platform::text::EqualFold(ext, ".pak") || platform::text::EqualFold(ext, ".utoc") ||
         platform::text::EqualFold(ext, ".ucas");
}

// ---- The stored form.

struct StoredScanner {
  std::string entry_point_path;
  std::string root_path;
  std::string source_folder;
  std::string os_type;
};

// Only these fields reach result.json: digests, file counts and progress are not stored, so a
// record read back has them empty.
struct StoredBuildRecord {
  StoredScanner ue_scanner;
  std::string destination_folder;
  std::string destination_file;
  std::string container_destination_path;
  std::vector<std::string> layers;
};

// The field names here are the keys of result.json; renaming one makes older files no longer fill
// that field.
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

const json::Fields<StoredBuildRecord>& JsonFields(const StoredBuildRecord*) {
  static const json::Fields<StoredBuildRecord> fields{
      "BuildRecord",
      {
          json::Field("UEScanner", &StoredBuildRecord::ue_scanner),
          json::Field("DestinationFolder", &StoredBuildRecord::destination_folder),
          json::Field("DestinationFile", &StoredBuildRecord::destination_file),
          json::Field("ContainerDestinationPath", &StoredBuildRecord::container_destination_path),
          json::Field("Layers", &StoredBuildRecord::layers, json::OmitEmpty),
      }};
  return fields;
}

StoredBuildRecord ToStored(const BuildRecord& t) {
  return {
      .ue_scanner = {.entry_point_path = t.ue_scanner.entry_point_path,
                     .root_path = t.ue_scanner.root_path,
                     .source_folder = t.ue_scanner.source_folder,
                     .os_type = t.ue_scanner.os_type},
      .destination_folder = t.destination_folder,
      .destination_file = t.destination_file,
      .container_destination_path = t.container_destination_path,
      .layers = t.layer_files,
  };
}

// Moves every string out of the stored form; layers becomes layer_files.
BuildRecord FromStored(StoredBuildRecord s) {
  BuildRecord t;
  t.ue_scanner.entry_point_path = std::move(s.ue_scanner.entry_point_path);
  t.ue_scanner.root_path = std::move(s.ue_scanner.root_path);
  t.ue_scanner.source_folder = std::move(s.ue_scanner.source_folder);
  t.ue_scanner.os_type = std::move(s.ue_scanner.os_type);
  t.destination_folder = std::move(s.destination_folder);
  t.destination_file = std::move(s.destination_file);
  t.container_destination_path = std::move(s.container_destination_path);
  t.layer_files = std::move(s.layers);
  return t;
}

}  // namespace

Status CheckSourceFolder(std::string_view folder, fs::FileSystem& fs) {
  log::Print("Checking source folder for project files\n");
  auto names = fs.ReadDirNames(folder);
  if (!names) {
    // Not-exist errors read "does not exist"; every other read failure is reported as "is not a
    // directory", with the real error kept as the cause.
    std::string_view what = fs::IsNotExist(names.error()) ? "does not exist" : "is not a directory";
    return Unexpected(platform::WithCause(fmt::format("package Folder {}, {}", folder, what), names.error()));
  }
  // A folder with no entries is refused before any scan.
  if (names->empty()) return Unexpected(platform::Errorf("package Folder {}, can not be empty", folder));
  return platform::Ok();
}

Result<uescanner::ScanResult> EntryPointSearch(std::string_view package_folder, std::string_view filter,
                                               const uescanner::Env& env) {
  // `filter` is the OS type the caller asked for, narrowing which packaged project the scan
  // accepts.
  auto found = uescanner::Scan(package_folder, filter, env);
  if (!found) {
    // The trailing backspace is part of the message users have always seen.
    return Unexpected(platform::WithCause(
        fmt::format("Failed to check for required files: {}\b", found.error().Message()), found.error()));
  }
  return found;
}

Result<int64_t> GetFileCount(std::string_view folder, fs::FileSystem& fs, const path::Rules& rules,
                             const std::function<bool(const std::string& path)>& left_out) {
  int64_t count = 0;
  PW_TRY(fs::Walk(fs, rules, folder, [&](const std::string& p, const fs::FileInfo*, const Error& e) -> Status {
    if (e) return Unexpected(e);
    // An empty `left_out` counts every item the walk visits, folders included.
    if (!left_out || !left_out(p)) ++count;
    return platform::Ok();
  }));
  return count;
}

Status PreRunCheck(const uescanner::ScanResult& scan) {
  // The checks run in this order, so a record missing several fields reports only the entry point.
  if (scan.entry_point_path.empty()) {
    return Unexpected(Error::New("Entry point path not set or unable to be found"));
  }
  if (scan.os_type.empty()) return Unexpected(Error::New("OS Type not set or unable to be found"));
  if (scan.source_folder.empty()) return Unexpected(Error::New("Source Folder can not be blank"));
  return platform::Ok();
}

Result<std::unique_ptr<fs::File>> CreateArchiveFile(std::string_view folder, std::string_view file,
                                                fs::FileSystem& fs) {
  log::Print("Temp File check\n");
  // The folder is created only when Stat says it does not exist; any other Stat failure falls
  // through to OpenFile, which reports its own error.
  if (auto info = fs.Stat(folder); !info && fs::IsNotExist(info.error())) {
    PW_TRY(fs.MkdirAll(folder, 0777));
  }
  // Truncate: an existing archive of the same name is overwritten from the start.
  return fs.OpenFile(path::Slash().Join({folder, file}), fs::kReadWrite | fs::kCreate | fs::kTruncate, 0666);
}

Result<std::unique_ptr<io::WriteCloser>> NewGzipCompressor(io::Writer& out) {
  return quarrystack::compression::gzip::NewParallelGzipCompressor(kGzipLevel)(out);
}

io::Writer& StandardOutput() {
  // Allocated once and never deleted, so writes during process exit still find it.
  static StdoutWriter* writer = new StdoutWriter();  // never destroyed: usable during exit
  return *writer;
}

Result<std::optional<int64_t>> ParseSourceDateEpoch(const std::optional<std::string>& value) {
  // Unset and empty both mean no epoch at all.
  if (!value || value->empty()) return std::nullopt;
  int64_t seconds = 0;
  const char* end = value->data() + value->size();
  const bool digits = std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; });
  const auto [parsed_to, error] = std::from_chars(value->data(), end, seconds);
  // Digits only: "-5", "+5", " 5" and "5s" fail the digit test, and a value beyond int64 such as
  // "99999999999999999999" fails from_chars.
  if (!digits || error != std::errc() || parsed_to != end) {
    return Unexpected(platform::Errorf("{}: {} is not a decimal count of seconds since 1970-01-01 00:00:00 UTC",
                                       kSourceDateEpochVariable, platform::text::Quote(*value)));
  }
  return seconds;
}

std::vector<LayerPart> SplitPackage(const std::vector<PackageItem>& items, size_t max_layers) {
  // Each pack: its .pak and companions, by folder and name without extension.
  std::map<std::pair<std::string_view, std::string_view>, size_t> pack_of;  // -> index into packs
  std::vector<LayerPart> packs;
  auto split_name = [](std::string_view relative) {
    const size_t slash = relative.rfind('/');
    std::string_view folder = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
    std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    const size_t dot = name.rfind('.');
    std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    return std::tuple{folder, stem, ext};
  };
  auto in_engine = [](std::string_view relative) {
    return relative == "Engine" || relative.starts_with("Engine/");
  };
  // Packs are numbered in walk order of their .pak files outside Engine; folder and stem match
  // with exact case, only the extension ignores case.
  for (const PackageItem& item : items) {
    if (!item.regular || in_engine(item.relative)) continue;
    auto [folder, stem, ext] = split_name(item.relative);
    if (platform::text::EqualFold(ext, ".pak") && !pack_of.contains({folder, stem})) {
      pack_of[{folder, stem}] = packs.size();
      packs.emplace_back();
    }
  }

  LayerPart engine{.name = "engine"}, other{.name = "other"};
  // The layer of each item: 0 engine, 1 + n pack n, then other.
  std::vector<size_t> group(items.size());
  const size_t other_group = packs.size() + 1;
  for (size_t i = 0; i < items.size(); ++i) {
    const PackageItem& item = items[i];
    // Engine and everything below it go to the engine layer; a .pak, .utoc or .ucas file whose
    // folder and stem have a .pak joins that pack; all else, folders included, goes to other, e.g.
    // a lone "Game/Paks/extra.utoc" without its .pak.
    group[i] = other_group;
    if (in_engine(item.relative)) {
      group[i] = 0;
    } else if (item.regular) {
      auto [folder, stem, ext] = split_name(item.relative);
      if (IsPackExtension(ext)) {
        if (auto it = pack_of.find({folder, stem}); it != pack_of.end()) group[i] = 1 + it->second;
      }
    }
    LayerPart& part = group[i] == 0 ? engine : group[i] == other_group ? other : packs[group[i] - 1];
    // Indexes are appended in ascending order, so each part's item list stays sorted, as
    // std::merge below and the interleaving in Create require.
    part.items.push_back(i);
    if (item.regular) part.bytes += item.size;
  }

  // Merges neighbouring packs while there are too many layers.
  const size_t fixed = (engine.items.empty() ? 0 : 1) + 1;
  // E.g. 10 layers with an engine part leave 8 packs; if max_layers is not above the fixed count,
  // packs shrink to 1.
  const size_t max_packs = max_layers > fixed ? max_layers - fixed : 1;
  while (packs.size() > max_packs) {
    size_t best = 0;
    // Picks the neighbouring pair with the fewest bytes together, the earliest pair on a tie:
    // bytes [5,1,1,9] merge the middle two into [5,2,9].
    for (size_t i = 1; i + 1 < packs.size(); ++i) {
      if (packs[i].bytes + packs[i + 1].bytes < packs[best].bytes + packs[best + 1].bytes) best = i;
    }
    LayerPart& into = packs[best];
    LayerPart& from = packs[best + 1];
    std::vector<size_t> merged;
    // Both lists are sorted, so the merged list is sorted as well.
    std::merge(into.items.begin(), into.items.end(), from.items.begin(), from.items.end(), std::back_inserter(merged));
    into.items = std::move(merged);
    into.bytes += from.bytes;
    packs.erase(packs.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }

  std::vector<LayerPart> parts;
  if (!engine.items.empty()) parts.push_back(std::move(engine));
  for (size_t n = 0; n < packs.size(); ++n) {
    // Named by final position after merging, two digits: paks-01, paks-02 and so on.
    packs[n].name = fmt::format("paks-{:02}", n + 1);
    parts.push_back(std::move(packs[n]));
  }
  // The other part is added even when it holds nothing.
  parts.push_back(std::move(other));

  // The folders above each layer's items that another layer holds.
  std::map<std::string_view, size_t> folder_index;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].dir) folder_index.emplace(items[i].relative, i);
  }
  for (LayerPart& part : parts) {
    std::set<size_t> own(part.items.begin(), part.items.end()), above;
    for (size_t i : part.items) {
      std::string_view relative = items[i].relative;
      while (!relative.empty()) {
        const size_t slash = relative.rfind('/');
        // The lookup also runs once with "" after the last slash is gone, so an item whose
        // relative path is "" (the package folder itself) counts as a folder above as well.
        relative = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
        auto it = folder_index.find(relative);
        // Folders this part holds, or that were not walked, are passed over while the climb goes
        // on.
        if (it == folder_index.end() || own.contains(it->second)) continue;
        // A folder already in `above` had its ancestors added with it, so the climb stops there.
        if (!above.insert(it->second).second) break;  // and the folders above it too
      }
    }
    // Copied from a set, so the folder indexes come out sorted, as the interleaving in Create
    // needs.
    part.folders.assign(above.begin(), above.end());
  }
  return parts;
}

std::string LayerFileName(std::string_view destination_file, std::string_view part_name) {
  for (std::string_view ending : {".tar.gz", ".tgz"}) {
    // Needs a name longer than the ending: "project.tar.gz" with "engine" gives
    // "project-engine.tar.gz", "x.tgz" gives "x-engine.tgz", while "archive" and ".tar.gz" itself
    // get a plain suffix such as "archive-engine".
    if (destination_file.size() > ending.size() && destination_file.ends_with(ending)) {
      destination_file.remove_suffix(ending.size());
      return fmt::format("{}-{}{}", destination_file, part_name, ending);
    }
  }
  return fmt::format("{}-{}", destination_file, part_name);
}

Status BuildRecord::Create(std::string_view entry_point, const BuildEnv& env) {
  const uescanner::Env scan_env{.fs = env.fs, .rules = env.rules};
  // The folder is checked before any scan, so a missing package fails here with its own message.
  PW_TRY(CheckSourceFolder(ue_scanner.source_folder, *env.fs));

  if (!entry_point.empty()) {
    // A given entry point skips the scan; OS type and source folder stay as the caller set them.
    ue_scanner.entry_point_path = std::string(entry_point);
  } else {
    log::Print("Running Pre Checks");
    // The scan result replaces the whole scanner part of the record, source folder included.
    ue_scanner = PW_TRY(EntryPointSearch(ue_scanner.source_folder, ue_scanner.os_type, scan_env));
    log::Print("Pre Checks run successfully");
  }

  // Cleared first, so a failed lookup leaves no previous run's value behind.
  container_destination_path.clear();
  {
    auto dir = env.destination_dir ? env.destination_dir(ue_scanner.os_type)
                                   : ProjectDirFor(ue_scanner.os_type);
    if (!dir) return Unexpected(platform::Wrap(dir.error(), "Unable to set the container destination path"));
    container_destination_path = std::move(*dir);
  }

  // Reset so a reused record keeps no archive results from an earlier Create.
  archive_digests.reset();
  layer_files.clear();
  layer_digests.clear();
  std::vector<std::string> archives = {destination_file};
  if (env.split_layers) {
    // Every name a layer archive can take: which ones this run writes is
    // known only after the walk.
    archives = {LayerFileName(destination_file, "engine"), LayerFileName(destination_file, "other")};
    for (size_t n = 1; n <= kMaxSplitLayers; ++n) {
      archives.push_back(LayerFileName(destination_file, fmt::format("paks-{:02}", n)));
    }
  }
  const std::vector<OwnFile> own = PW_TRY(OwnFiles(*this, env, archives));

  WalkedPackage walked;
  std::vector<LayerPart> parts;
  if (env.split_layers) {
    auto package = WalkPackage(*this, env, own);
    // file_count is set before the error check and is 0 when the walk failed.
    file_count = package ? static_cast<int64_t>(package->items.size()) : 0;
    if (!package) return Unexpected(package.error());
    walked = std::move(*package);
    parts = SplitPackage(walked.items);
    // layer_files follows the order of parts, index for index.
    for (const LayerPart& part : parts) layer_files.push_back(LayerFileName(destination_file, part.name));
  } else {
    auto count = GetFileCount(ue_scanner.source_folder, *env.fs, env.rules, [&](const std::string& p) {
      return Archiver::IsOwn(p, own, env.rules) != nullptr;
    });
    file_count = count.value_or(0);
    if (!count) return Unexpected(count.error());
  }

  // Runs after the walk, so a record with a given entry point but no OS type still walks the
  // package before it fails.
  PW_TRY(PreRunCheck(ue_scanner));

  log::Print("");
  log::Print("Starting Image Build");
  log::Print("");
  log::Printf("UE Package Folder: {}\n", ue_scanner.source_folder);
  log::Printf("Entrypoint script: {}\n", ue_scanner.entry_point_path);
  log::Printf("Destination folder: {}\n", destination_folder);
  if (!env.split_layers) {
    log::Printf("Tarball location: {}\n", env.rules.Join({destination_folder, destination_file}));
  } else {
    for (size_t i = 0; i < parts.size(); ++i) {
      log::Printf("Layer {} of {} ({} items, {} bytes of files): {}\n", i + 1, parts.size(), parts[i].items.size(),
                  parts[i].bytes, env.rules.Join({destination_folder, layer_files[i]}));
    }
  }
  log::Printf("OS Type: {}\n", ue_scanner.os_type);
  log::Print("");

  if (!env.split_layers) {
    // The hook runs only for a single archive, before the file is created, and can stop the build.
    if (env.archive_starting) PW_TRY(env.archive_starting(*this));
    log::Printf("Adding files from {}\n", path::Slash().Join({destination_folder, destination_file}));
    // Restarted per Create; in split mode it runs on across all layers against one file_count.
    current_file_number = 0;
    auto digests = WriteArchiveFile(*this, env, destination_file, own, [&](Archiver& archiver) -> Status {
      return fs::Walk(*env.fs, env.rules, ue_scanner.source_folder,
                      [&archiver](const std::string& p, const fs::FileInfo* info, const Error& e) {
                        return archiver.AddFile(p, info, e);
                      });
    });
    if (!digests) return Unexpected(digests.error());
    archive_digests = std::move(*digests);
  } else {
    current_file_number = 0;
    // Layers are written one after another, one file open at a time; layer_digests ends up in
    // parts order.
    for (size_t n = 0; n < parts.size(); ++n) {
      const LayerPart& part = parts[n];
      log::Printf("Adding files from {}\n", path::Slash().Join({destination_folder, layer_files[n]}));
      auto digests = WriteArchiveFile(*this, env, layer_files[n], own, [&](Archiver& archiver) -> Status {
        // The layer's own items and the folders above them, in walk order.
        auto item = part.items.begin();
        auto folder = part.folders.begin();
        while (item != part.items.end() || folder != part.folders.end()) {
          // Merges two sorted index lists into walk order so each folder's entry precedes the
          // items inside it: items [5,9] and folders [0,3] give 0, 3, 5, 9, and only 5 and 9 are
          // counted.
          const bool own_item = folder == part.folders.end() || (item != part.items.end() && *item < *folder);
          const size_t i = own_item ? *item++ : *folder++;
          PW_TRY(archiver.AddItem(walked.paths[i], walked.infos[i], own_item));
        }
        return platform::Ok();
      });
      if (!digests) return Unexpected(digests.error());
      layer_digests.push_back(std::move(*digests));
    }
  }
  // Ends the carriage-return progress line with a line feed; failure here is ignored like the
  // progress writes themselves.
  env.progress->Write("\n").IgnoreError();
  log::Print("Adding Files Completed\n");
  return platform::Ok();
}

// ---- result.json.

Result<std::string> EncodeResult(const BuildRecord& t) {
  return json::Marshal(ToStored(t), json::EncodeOptions::Indented("", ""));
}

Result<BuildRecord> DecodeResult(std::string_view text) {
  StoredBuildRecord stored;
  PW_TRY(json::Unmarshal(text, stored));
  return FromStored(std::move(stored));
}

std::string ResultFilePath(std::string_view destination_folder, const path::Rules& rules) {
  return rules.Join({destination_folder, kResultFileName});
}

// Written beside the old file and renamed over it: a reader (another run
// with --skip-building) never sees a half-written record, and a failed write
// leaves the previous one whole.
Status WriteResultFile(const BuildRecord& t, fs::FileSystem& fs, const path::Rules& rules) {
  std::string bytes = PW_TRY(EncodeResult(t));
  const std::string dest = ResultFilePath(t.destination_folder, rules);
  // The temporary file sits in the destination's own folder, so the rename stays within one file
  // system.
  auto file = PW_TRY(fs.CreateTemp(rules.Dir(dest), "result.json.*.tmp"));
  const std::string temp = file->Name();
  Status result = file->Write(bytes);
  Keep(result, file->Close());
  // The record gets mode 0644 before it appears under its final name.
  if (result) result = fs.Chmod(temp, 0644);
  if (result) result = fs.Rename(temp, dest);
  // Every failure removes the temporary file; an error while removing it is not reported.
  if (!result) fs.Remove(temp).IgnoreError();
  return result;
}

Result<BuildRecord> ReadResultFile(std::string_view destination_folder, fs::FileSystem& fs, const path::Rules& rules) {
  // The file is closed when `file` goes out of scope, after decoding, on both paths.
  auto file = PW_TRY(fs.Open(ResultFilePath(destination_folder, rules)));
  StoredBuildRecord stored;
  Status result = json::Decode(*file, stored);
  // A decode failure is returned as is; digests and counts, never stored, stay empty in the record
  // returned.
  if (!result) return Unexpected(result.error());
  return FromStored(std::move(stored));
}

}  // namespace container
