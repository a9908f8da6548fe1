// The project layer archive and the build record.
//
// BuildRecord::Create writes a packaged project folder as one gzip-compressed
// tar archive laid out for the target image: every item under the project
// directory of the image ("/opt/project" on Linux, "Files/UE" on Windows),
// with owners, modes and, for Windows, the security descriptor record that
// the Windows layer layout needs. The record itself (scan result, archive
// location, project directory) is stored as result.json so that a later run
// can reuse the build.
//
// Not safe for concurrent use: a BuildRecord is built and used on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "container/destination.h"
#include "platform/error.h"
#include "platform/fs/fs.h"
#include "platform/io.h"
#include "platform/path/path.h"
#include "quarrystack/tarball/tarball.h"
#include "uescanner/uescanner.h"

namespace container {

// Gives the project directory inside the image for an OSType ("Linux" or
// "Win64"): "/opt/project" or "/UE".
using DestinationDirFunc = std::function<platform::Result<std::string>(std::string_view os_type)>;

// Makes the compressing stream the archive is written through. The result
// writes its compressed form into `out`; its Close ends the compressed
// stream without closing `out`. REQUIRES: `out` outlives the result.
using CompressorFactory =
    std::function<platform::Result<std::unique_ptr<platform::io::WriteCloser>>(platform::io::Writer& out)>;

// The default compressor: one gzip member at level 6 (no name, no comment,
// modification time 0, extra flags 0, operating system 255), deflated in
// 1 MiB blocks on every core (compression/parallel_gzip.h); the bytes do not
// depend on the number of cores.
platform::Result<std::unique_ptr<platform::io::WriteCloser>> NewGzipCompressor(platform::io::Writer& out);

// The process's standard output. Writes are flushed at once; safe for
// concurrent use.
platform::io::Writer& StandardOutput();

struct BuildRecord;

// What Create works with. REQUIRES: *fs and *progress outlive every call
// that uses the environment.
struct BuildEnv {
  platform::fs::FileSystem* fs = &platform::fs::Default();
  // Rules for the package's paths (joins, file names); the archive's own
  // names are always slash-separated.
  platform::path::Rules rules = platform::path::Host();
  // Receives the progress line ("\t<n>/<total>\r" per item, "\n" at the end).
  platform::io::Writer* progress = &StandardOutput();
  // The base image lookup; empty means ProjectDirFor.
  DestinationDirFunc destination_dir = ProjectDirFor;
  CompressorFactory compressor = NewGzipCompressor;
  // SOURCE_DATE_EPOCH (ParseSourceDateEpoch): when set, no modification
  // time in the archive is later than it; later ones become it.
  std::optional<int64_t> source_date_epoch;
  // Write the package as several layers (SplitPackage) instead of one.
  bool split_layers = false;
  // Default mode only, for work that follows the archive as it is written
  // (a push): told once the package is scanned and the project directory
  // known, just before the archive file is created; its failure ends Create.
  std::function<platform::Status(const BuildRecord&)> archive_starting;
  // Default mode only: gets every byte of the archive once the file has it
  // (from the compressor's thread); its failure ends the archive as a
  // failed write does. REQUIRES: outlives Create.
  platform::io::Writer* archive_tap = nullptr;
};

// The build record. A plain value: copy it freely.
struct BuildRecord {
  // Entry point, search root, source folder and OSType of the package: what
  // the scan found (stored in result.json as "UEScanner").
  uescanner::ScanResult ue_scanner;
  // Folder of the archive and of result.json.
  std::string destination_folder;
  // File name of the archive inside destination_folder.
  std::string destination_file;
  // The project directory inside the image.
  std::string container_destination_path;
  // Items under the source folder (the folder included), counted before
  // writing; and items written so far. Never stored in result.json.
  int64_t file_count = 0;
  int64_t current_file_number = 0;
  // The archive's digests, computed while Create wrote it (the layer needs
  // them, and reading the archive again for them would cost a full pass and
  // a decompression); absent for a record read from result.json. Never
  // stored in result.json.
  std::optional<quarrystack::tarball::KnownDigests> archive_digests;
  // Split mode only (BuildEnv::split_layers): the file names of the layer
  // archives inside destination_folder, in the image's order (the lowest
  // first); empty for the one archive of the default mode. Stored in
  // result.json as "Layers" when not empty; destination_file then names no
  // archive of its own but gives the layers' names (LayerFileName).
  std::vector<std::string> layer_files;
  // Their digests, computed while Create wrote them, one per layer file;
  // empty for a record read from result.json. Never stored.
  std::vector<quarrystack::tarball::KnownDigests> layer_digests;

  // Whether the record is of a build in split mode.
  bool Split() const { return !layer_files.empty(); }

  // Checks the package folder (ue_scanner.source_folder), finds the entry
  // point unless `entry_point` names it (then nothing is searched and the
  // whole source folder is archived), looks up the project directory, and
  // writes the archive to destination_folder/destination_file, creating the
  // folder when missing and overwriting an existing file. Logs its steps
  // through the standard logger and the progress line to env.progress.
  //
  // In split mode (env.split_layers) the package goes into the layer
  // archives of SplitPackage instead, named by LayerFileName, each laid out
  // by the same rules; layer_files and layer_digests record them. The
  // package is walked once and its list of items (paths and information,
  // some 200 bytes each) kept while the layers are written one after the
  // other; file contents are streamed as in the default mode.
  //
  // When the temp folder lies inside the package, the archives this run
  // writes and result.json are left out, with the log line "<path>: file is
  // the archive; not dumped" (or "...: file is the build record; not
  // dumped").
  //
  // REQUIRES: ue_scanner.source_folder, destination_folder and
  // destination_file are set; ue_scanner.os_type, when set, filters the
  // search.
  //
  // Errors (messages exact; the first failure wins, and closing the archive
  // is checked too): "package Folder <f>, does not exist" / ", is not a
  // directory" / ", can not be empty"; "Failed to check for required files:
  // <scan error>\b"; "Unable to set the container destination path: <err>";
  // "Entry point path not set or unable to be found"; "OS Type not set or
  // unable to be found"; "Source Folder can not be blank"; "could not create
  // tarball file '<folder>', got error '<err>'"; "writing <Files|Hives>
  // directory: <err>"; the walk's own error (which names the host path);
  // "adding \"<path in the package>\": <err>" for a failure while adding
  // one item (a socket: "tar: sockets not supported"; a file that shrank
  // while it was read: "the file shrank while it was read (<n> of <size>
  // bytes)", which is tar::ErrMissedData), the path
  // slash-separated, "." for the package folder itself; and the file
  // system's, the tar writer's or the compressor's own error. The archive
  // file is never removed, also after a failure.
  platform::Status Create(std::string_view entry_point, const BuildEnv& env);

  bool operator==(const BuildRecord&) const = default;
};

// ---- The steps of BuildRecord::Create, each usable alone. Each logs what
// Create logs for it and gives the errors listed there.

// Logs "Checking source folder for project files" and lists folder: it must
// exist, be a directory and hold something.
platform::Status CheckSourceFolder(std::string_view folder, platform::fs::FileSystem& fs);
// Searches the package folder (which becomes the result's root_path) for the
// entry point (uescanner::Scan); `filter` limits the kinds of package. The
// result's source_folder is the folder that holds the entry point, which may
// lie below the package folder.
platform::Result<uescanner::ScanResult> EntryPointSearch(std::string_view package_folder, std::string_view filter,
                                                         const uescanner::Env& env);
// Counts every item under folder, the folder included, links not followed,
// but none for which `left_out` (when given) says true. The first error met
// (an item that cannot be examined or listed) is given.
platform::Result<int64_t> GetFileCount(std::string_view folder, platform::fs::FileSystem& fs,
                                       const platform::path::Rules& rules,
                                       const std::function<bool(const std::string& path)>& left_out = {});
// Entry point, OSType and source folder must be set, tested in that order.
platform::Status PreRunCheck(const uescanner::ScanResult& scan);
// Logs "Temp File check", creates folder (with its parents, 0777) when it
// does not exist, and opens folder "/" file for reading and writing, created
// (0666) or truncated.
platform::Result<std::unique_ptr<platform::fs::File>> CreateArchiveFile(std::string_view folder, std::string_view file,
                                                                    platform::fs::FileSystem& fs);

// ---- Reproducible archives.

inline constexpr std::string_view kSourceDateEpochVariable = "SOURCE_DATE_EPOCH";

// The value of SOURCE_DATE_EPOCH: nullopt when unset or empty; otherwise it
// must be a decimal count of seconds since 1970-01-01 00:00:00 UTC (digits
// only), else "SOURCE_DATE_EPOCH: <quoted value> is not a decimal count of
// seconds since 1970-01-01 00:00:00 UTC".
platform::Result<std::optional<int64_t>> ParseSourceDateEpoch(const std::optional<std::string>& value);

// ---- Split mode: the package as layers that change at different rates.

// At most this many layers in all.
inline constexpr size_t kMaxSplitLayers = 32;

// One item of a package, as SplitPackage sees it.
struct PackageItem {
  // The path below the package folder, slash-separated; "" for the folder.
  std::string relative;
  bool dir = false;
  bool regular = false;
  // Bytes of a regular file.
  int64_t size = 0;
};

// One layer of a split package.
struct LayerPart {
  // "engine", "paks-01", "paks-02", ..., "other".
  std::string name;
  // The indices of the items that belong to this layer, ascending.
  std::vector<size_t> items;
  // The indices of the folders above them that belong to another layer
  // (always "other"), ascending: repeated here, with the same headers, so
  // that the layer unpacks alone with the right owners and modes.
  std::vector<size_t> folders;
  // The sizes of its own regular files.
  int64_t bytes = 0;
};

// Splits a package into layers, lowest first:
//  1. "engine": the folder "Engine" at the top of the package and
//     everything in it (left out when there is none);
//  2. one layer per content pack: a ".pak" file and the ".utoc" and ".ucas"
//     files of the same name in the same folder (extensions in any case),
//     in walk order; when there would be more than max_layers layers in
//     all, the two neighbouring packs with the smallest sum of sizes are
//     merged (the first such pair), until there are not;
//  3. "other": everything else (always present: it holds the package
//     folder itself).
// `items` are in walk order: each folder before its contents, the package
// folder first. Every item belongs to exactly one layer.
// REQUIRES: max_layers >= 3.
std::vector<LayerPart> SplitPackage(const std::vector<PackageItem>& items, size_t max_layers = kMaxSplitLayers);

// The file name of a layer archive: destination_file with the part's name
// put in front of a ".tar.gz" or ".tgz" ending ("project.tar.gz" and
// "engine" give "project-engine.tar.gz"), or appended ("out" gives
// "out-engine").
std::string LayerFileName(std::string_view destination_file, std::string_view part_name);

// ---- result.json: the stored form of a BuildRecord.
//
// An object with the members "UEScanner" (itself "EntryPointPath",
// "RootPath", "SourceFolder", "OSType"), "DestinationFolder",
// "DestinationFile" and "ContainerDestinationPath", in this order, each
// opening brace and comma followed by a line break, no indentation, one blank
// after each colon and no final line break. The counters are not stored.
// A record of split mode has one more member, "Layers", last: the list of
// layer_files.

inline constexpr std::string_view kResultFileName = "result.json";

// The bytes of result.json for t.
platform::Result<std::string> EncodeResult(const BuildRecord& t);
// Reads a stored record: members are matched ignoring case, unknown members
// are ignored and missing ones stay empty; the counters are zero.
platform::Result<BuildRecord> DecodeResult(std::string_view json);

// The path of result.json in a destination folder (joined by `rules`).
std::string ResultFilePath(std::string_view destination_folder, const platform::path::Rules& rules);

// Writes EncodeResult(t) to ResultFilePath(t.destination_folder), created
// (permissions 0644) or truncated. Errors: the encoder's or the file
// system's, closing the file included.
platform::Status WriteResultFile(const BuildRecord& t, platform::fs::FileSystem& fs = platform::fs::Default(),
                                 const platform::path::Rules& rules = platform::path::Host());

// Reads the record stored in destination_folder. Errors: the file system's
// (a missing file: platform::fs::ErrNotExist) or the decoder's.
platform::Result<BuildRecord> ReadResultFile(std::string_view destination_folder,
                                         platform::fs::FileSystem& fs = platform::fs::Default(),
                                         const platform::path::Rules& rules = platform::path::Host());

}  // namespace container
