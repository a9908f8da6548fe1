/*
 * Builds, once per process, an OCI layout holding a Linux image, a Windows image and an index of
 * both, and pushes chosen tags of it to a registry with skopeo. BuildIn drives umoci to create the
 * layout, add one layer per AddLayer call and set each configuration. It then uses Layout to edit
 * the JSON that umoci does not write: SetOsVersion replaces the Windows config and manifest blobs,
 * and AddIndex writes a new index blob tagged multi. Build guards a process-wide Cache with a
 * mutex, so concurrent callers share one result, and each attempt builds in a fresh subfolder.
 * Push builds first, then runs one skopeo copy per tag.
 */
#include "testsupport/baseimages/baseimages.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testsupport/common/common.h"
#include "testsupport/common/peers.h"

namespace testsupport::baseimages {

using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::Status;
using platform::Unexpected;

namespace {

constexpr char kUmoci[] = "/usr/bin/umoci";
constexpr char kRefName[] = "org.opencontainers.image.ref.name";
constexpr char kOciManifest[] = "application/vnd.oci.image.manifest.v1+json";
constexpr char kOciIndex[] = "application/vnd.oci.image.index.v1+json";

using Json = nlohmann::ordered_json;

// EVP_Digest fills md with 32 bytes for SHA-256, printed as two lowercase hex digits each: 64
// characters in all.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

Status Umoci(std::vector<std::string> args) {
  // With the program path in front, callers pass argument lists that start at the subcommand;
  // umoci's output is discarded and only failure is reported.
  args.insert(args.begin(), kUmoci);
  auto out = RunProgram(args);
  if (!out) return Unexpected(out.error());
  return platform::Ok();
}

// unpack and repack need --rootless when not run as root.
std::vector<std::string> Rootless(std::vector<std::string> args) {
#ifndef _WIN32  // umoci is a Linux peer; on Windows Push fails at its first run
  // The flag goes right after the subcommand, at index 1: unpack --image x becomes unpack
  // --rootless --image x.
  if (geteuid() != 0) args.insert(args.begin() + 1, "--rootless");
#endif
  return args;
}

// Unpacks image into a fresh bundle, writes files (absolute image path to
// content and mode) into its root file system and repacks: one new layer.
Status AddLayer(const std::string& image, const std::string& bundle,
                const std::vector<std::tuple<std::string_view, std::string_view, unsigned>>& files) {
  // Each call gets its own bundle folder from BuildIn, so no unpack meets a bundle left by an
  // earlier one.
  PW_TRY(Umoci(Rootless({"unpack", "--image", image, bundle})));
  for (const auto& [path, content, mode] : files) {
    // Image paths are absolute, so they follow rootfs directly: /etc/x is written to
    // <bundle>/rootfs/etc/x.
    PW_TRY(TryWriteFile(fmt::format("{}/rootfs{}", bundle, path), content, mode));
  }
  return Umoci(Rootless({"repack", "--image", image, bundle}));
}

// Adds a flag once per value: --config.cmd a --config.cmd b.
void AddEach(std::vector<std::string>& args, std::string_view flag, std::span<const std::string_view> values) {
  for (std::string_view v : values) {
    args.emplace_back(flag);
    args.emplace_back(v);
  }
}

// An OCI layout read and rewritten in place, for what umoci cannot write
// (os.version, an index).
class Layout {
 public:
  explicit Layout(std::string path) : path_(std::move(path)) {}

  Result<Json> ReadJson(const std::string& rel) const {
    std::string text = ReadFile(path_ + "/" + rel);
    // Parsed without exceptions: malformed text yields a discarded value, which becomes an error
    // here.
    Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return Unexpected(Errorf("{}/{}: not JSON", path_, rel));
    return j;
  }
  Result<Json> ReadBlob(const std::string& digest) const {
    // Only sha256 digests are accepted; cutting the 7-character sha256: prefix leaves the hex name
    // of the blob file.
    if (digest.rfind("sha256:", 0) != 0) return Unexpected(Errorf("unexpected digest {}", digest));
    return ReadJson("blobs/sha256/" + digest.substr(7));
  }
  // Writes a blob and gives its descriptor (media type, digest, size).
  Result<Json> WriteBlob(const Json& doc, std::string_view media_type) const {
    // dump() without indentation produces the exact bytes stored, so the digest and size in the
    // descriptor describe the file on disk.
    std::string bytes = doc.dump();
    std::string hex = Sha256Hex(bytes);
    PW_TRY(TryWriteFile(fmt::format("{}/blobs/sha256/{}", path_, hex), bytes));
    Json desc = Json::object();
    desc["mediaType"] = media_type;
    desc["digest"] = "sha256:" + hex;
    desc["size"] = bytes.size();
    return desc;
  }
  Status WriteIndex(const Json& index) const { return TryWriteFile(path_ + "/index.json", index.dump()); }
  // The index.json entry tagged name.
  static Json* Find(Json& index, std::string_view name) {
    // The first matching entry wins, and the returned pointer points into index, so callers edit
    // the entry in place.
    for (auto& m : index["manifests"]) {
      // Entries without annotations are skipped rather than indexed into.
      if (m.contains("annotations") && m["annotations"].value(kRefName, "") == name) return &m;
    }
    return nullptr;
  }

 private:
  std::string path_;
};

// Sets "os.version" in the configuration of the image tagged name.
Status SetOsVersion(const Layout& layout, std::string_view name, std::string_view os_version) {
  Json index = PW_TRY(layout.ReadJson("index.json"));
  Json* entry = Layout::Find(index, name);
  if (entry == nullptr) return Unexpected(Errorf("no tag {} in the layout", name));
  Json manifest = PW_TRY(layout.ReadBlob((*entry)["digest"].get<std::string>()));
  Json config = PW_TRY(layout.ReadBlob(manifest["config"]["digest"].get<std::string>()));
  // The edit must ripple upward: the new config blob has a new digest, so the manifest is
  // rewritten to name it, and the index entry is then pointed at the new manifest.
  config["os.version"] = os_version;
  Json config_desc = PW_TRY(layout.WriteBlob(config, manifest["config"]["mediaType"].get<std::string>()));
  manifest["config"]["digest"] = config_desc["digest"];
  manifest["config"]["size"] = config_desc["size"];
  Json manifest_desc = PW_TRY(layout.WriteBlob(manifest, kOciManifest));
  (*entry)["digest"] = manifest_desc["digest"];
  (*entry)["size"] = manifest_desc["size"];
  return layout.WriteIndex(index);
}

// Adds the tag name for an index of the images tagged linux and windows.
Status AddIndex(const Layout& layout, std::string_view name) {
  Json index = PW_TRY(layout.ReadJson("index.json"));
  Json children = Json::array();
  // Children are added in this order, so the Linux image is always the first entry in the new
  // index.
  for (std::string_view tag : {kLinuxTag, kWindowsTag}) {
    const Json* entry = Layout::Find(index, tag);
    if (entry == nullptr) return Unexpected(Errorf("no tag {} in the layout", tag));
    Json manifest = PW_TRY(layout.ReadBlob((*entry)["digest"].get<std::string>()));
    Json config = PW_TRY(layout.ReadBlob(manifest["config"]["digest"].get<std::string>()));
    Json platform = Json::object();
    platform["architecture"] = config["architecture"];
    platform["os"] = config["os"];
    // os.version is copied only when the config has it, so the Linux child's platform has just
    // architecture and os.
    if (config.contains("os.version")) platform["os.version"] = config["os.version"];
    Json child = Json::object();
    child["mediaType"] = (*entry)["mediaType"];
    child["digest"] = (*entry)["digest"];
    child["size"] = (*entry)["size"];
    child["platform"] = platform;
    children.push_back(child);
  }
  Json doc = Json::object();
  doc["schemaVersion"] = 2;
  doc["mediaType"] = kOciIndex;
  doc["manifests"] = children;
  Json desc = PW_TRY(layout.WriteBlob(doc, kOciIndex));
  // The tag annotation goes on the descriptor in index.json, not inside the index blob, so the
  // blob's digest does not depend on the tag.
  desc["annotations"] = Json::object({{kRefName, name}});
  index["manifests"].push_back(desc);
  return layout.WriteIndex(index);
}

Result<std::string> DigestOf(const Layout& layout, std::string_view tag) {
  Json index = PW_TRY(layout.ReadJson("index.json"));
  const Json* entry = Layout::Find(index, tag);
  if (entry == nullptr) return Unexpected(Errorf("no tag {} in the layout", tag));
  return (*entry)["digest"].get<std::string>();
}

Result<Built> BuildIn(const std::string& dir) {
  // Both images are tags of one layout in dir/oci, so a single gc and a single set of blobs serve
  // them.
  const std::string path = dir + "/oci";
  const std::string linux_image = fmt::format("{}:{}", path, kLinuxTag);
  const std::string windows_image = fmt::format("{}:{}", path, kWindowsTag);
  std::error_code ec;
  // An existing folder is not an error; only a failure to create it stops the build.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Unexpected(Errorf("creating {}: {}", dir, ec.message()));
  PW_TRY(Umoci({"init", "--layout", path}));

  PW_TRY(Umoci({"new", "--image", linux_image}));
  PW_TRY(AddLayer(linux_image, dir + "/linux-1", {{kEntrypointPath, kEntrypointScript, 0755}}));
  PW_TRY(AddLayer(linux_image, dir + "/linux-2", {{kReleasePath, "quorvane base image for tests\n", 0644}}));
  std::vector<std::string> linux_config = {"config",
                                           "--image",
                                           linux_image,
                                           "--os",
                                           "linux",
                                           "--architecture",
                                           "amd64",
                                           "--config.workingdir",
                                           std::string(kLinuxWorkingDir)};
  AddEach(linux_config, "--config.entrypoint", kLinuxEntrypoint);
  AddEach(linux_config, "--config.cmd", kLinuxCmd);
  AddEach(linux_config, "--config.env", kLinuxEnv);
  PW_TRY(Umoci(linux_config));

  PW_TRY(Umoci({"new", "--image", windows_image}));
  PW_TRY(AddLayer(windows_image, dir + "/windows-1", {{kWindowsFilePath, "quorvane\r\n", 0644}}));
  std::vector<std::string> windows_config = {"config",
                                             "--image",
                                             windows_image,
                                             "--os",
                                             "windows",
                                             "--architecture",
                                             "amd64",
                                             "--config.workingdir",
                                             std::string(kWindowsWorkingDir)};
  AddEach(windows_config, "--config.cmd", kWindowsCmd);
  AddEach(windows_config, "--config.env", kWindowsEnv);
  PW_TRY(Umoci(windows_config));
  // Drops the blobs of the intermediate images.
  PW_TRY(Umoci({"gc", "--layout", path}));

  Layout layout(path);
  // The order matters: AddIndex reads the windows tag's manifest digest, so os.version must be set
  // first or the index would name the old manifest.
  PW_TRY(SetOsVersion(layout, kWindowsTag, kWindowsOsVersion));
  PW_TRY(AddIndex(layout, kMultiTag));
  // The digests are read after every edit, so they match what an OCI-format push serves.
  return Built{
      .layout = path,
      .linux_manifest = PW_TRY(DigestOf(layout, kLinuxTag)),
      .windows_manifest = PW_TRY(DigestOf(layout, kWindowsTag)),
      .index = PW_TRY(DigestOf(layout, kMultiTag)),
  };
}

// The layout of this process, and the folder that holds it until exit.
struct Cache {
  // Guards built, dir and attempts.
  std::mutex mu;
  // Guarded by mu.
  std::optional<Built> built;
  // Parent temporary folder, created once and kept across failed attempts.
  std::string dir;
  // Numbers the attempt subfolders: build-1, build-2 and so on.
  int attempts = 0;

  // Runs when the static Cache is destroyed at exit, removing every attempt along with the
  // finished layout.
  ~Cache() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

Cache& TheCache() {
  // Constructed on the first call and destroyed at process exit.
  static Cache cache;
  return cache;
}

}  // namespace

Result<Built> Build() {
  Cache& cache = TheCache();
  std::lock_guard lock(cache.mu);
  // Only a success is cached; after a failure, the next call tries again in a new subfolder.
  if (cache.built) return *cache.built;
  if (cache.dir.empty()) cache.dir = PW_TRY(MakeTempDir("pw-baseimages-"));
  // A failed attempt leaves a partial layout: start the next one afresh.
  const std::string attempt = fmt::format("{}/build-{}", cache.dir, ++cache.attempts);
  auto built = BuildIn(attempt);
  // The wrapping adds context while keeping the cause, which callers can still match with
  // platform::Is.
  if (!built) return Unexpected(platform::Wrap(built.error(), "building the base images"));
  cache.built = *built;
  return *built;
}

Status Push(const std::string& host, const PushOptions& options) {
  // Reuses the cached build when there is one, so pushing several times builds only once.
  Built built = PW_TRY(Build());
  for (const auto& tag : options.tags) {
    std::vector<std::string> args = {kSkopeo, "copy", "--quiet"};
    // multi names an index; --all makes skopeo copy every child image instead of only the one
    // matching the current platform.
    if (tag == kMultiTag) args.push_back("--all");
    if (options.format == Format::kDocker) {
      args.push_back("--format");
      // v2s2 makes skopeo convert the documents to Docker schema 2, which changes their digests.
      args.push_back("v2s2");
    }
    if (options.cert_dir.empty()) {
      // Without a certificate folder, verification of the destination is turned off.
      args.push_back("--dest-tls-verify=false");
    } else {
      args.push_back("--dest-cert-dir");
      args.push_back(options.cert_dir);
    }
    if (!options.username.empty()) {
      args.push_back("--dest-creds");
      // skopeo takes the credentials as one user:password argument.
      args.push_back(options.username + ":" + options.password);
    }
    args.push_back(fmt::format("oci:{}:{}", built.layout, tag));
    args.push_back(fmt::format("docker://{}/{}:{}", host, options.repository, tag));
    auto out = RunProgram(args, {.env = options.env});
    // The first failing tag ends the loop; tags pushed before it stay in the registry.
    if (!out) return Unexpected(platform::Wrapf(out.error(), "pushing {}:{} to {}", options.repository, tag, host));
  }
  return platform::Ok();
}

Status Push(const registry::Registry& registry, const PushOptions& options) { return Push(registry.host(), options); }

}  // namespace testsupport::baseimages
