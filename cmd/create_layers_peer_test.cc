// podwright create with SOURCE_DATE_EPOCH and --split-layers, end to end:
// the built program against docker-registry, the images read back with
// skopeo and unpacked with umoci, the registry's access log telling which
// blobs were sent.
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport/baseimages/baseimages.h"
#include "testsupport/common/common.h"
#include "testsupport/common/peers.h"
#include "testsupport/packages/packages.h"
#include "testsupport/registry/registry.h"
#include "testsupport/tarcheck/tarcheck.h"

namespace cmd {
namespace {

namespace baseimages = testsupport::baseimages;
namespace stdfs = std::filesystem;
using nlohmann::json;
using testsupport::RunResult;
using testsupport::TempDir;
using ::testing::HasSubstr;

// The last line of a successful run's standard error; the split-layer test checks that the output
// ends with it.
constexpr char kPushedLine[] = "successfully pushed the container";
// Earlier than the base images' times.
constexpr int64_t kEpoch = 1000000000;
// kEpoch in the UTC text form that the image configuration records. EXPECT_LE compares history
// stamps with it as strings, which follows time order only for stamps in this same fixed-width
// form.
constexpr char kEpochText[] = "2001-09-09T01:46:40Z";

// A Linux package with an engine folder, two content packs and a program;
// every item dated `sec`.
void MakePackage(const std::string& dir, int64_t sec) {
  testsupport::MakeLinuxPackage(dir);
  // The content is fixed and does not depend on `sec`, so two calls differ only in file times.
  // Game.ucas and Game.utoc both hold 3000 'G' bytes, and the two pakchunk1 files both hold 'p'
  // bytes.
  for (const char* f : {"Game.ucas", "Game.utoc", "pakchunk1-Linux.pak", "pakchunk1-Linux.ucas"}) {
    testsupport::WriteFile(dir + "/Game/Content/Paks/" + f, std::string(3000, f[0]));
  }
  // Dates every path below `dir`, the folder itself included. With -h, symlinks get their own time
  // rather than their target's.
  auto r = testsupport::RunShell("find " + testsupport::ShellQuote(dir) + " -exec touch -h -d @" + std::to_string(sec) +
                                 " {} +");
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Each test gets a fresh registry holding the base images, plus its own home and work folders.
class CreateLayersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registry = testsupport::registry::Registry::Start();
    ASSERT_TRUE(registry) << registry.error().Message();
    registry_ = std::move(*registry);
    // The program's base image pulls go through the mirror variable to this registry, so the
    // images must be there before any create.
    ASSERT_TRUE(baseimages::Push(*registry_));
  }

  // create of `package` to `tag` on the test registry (which mirrors the
  // public one for the base images), building into the temp folder.
  RunResult Create(const std::string& package, const std::string& tag, std::vector<std::string> extra = {},
                   std::vector<std::string> env = {}) {
    // Indices 2 and 3 hold "--package" and its value. The next line relies on that layout.
    std::vector<std::string> args = {PODWRIGHT_BINARY, "create",      "--package", package,
                                     "--tag",          Ref(tag), "--temp-folder", temp()};
    // An empty package drops exactly those two entries. The --skip-building runs use this, since
    // they read result.json instead of a package.
    if (package.empty()) args.erase(args.begin() + 2, args.begin() + 4);
    args.insert(args.end(), extra.begin(), extra.end());
    // HOME and DOCKER_CONFIG point into the test's own home, so only credentials the test stores
    // are found.
    env.push_back("HOME=" + home_.path());
    env.push_back("DOCKER_CONFIG=" + home_.Join(".docker"));
    env.push_back("PODWRIGHT_REGISTRY_MIRROR=" + registry_->host());
    // The four proxy variables are set empty, so a proxy from the surrounding environment is
    // blanked for the run.
    for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
      env.push_back(std::string(proxy) + "=");
    }
    return testsupport::Run(args, {.cwd = work_.path(), .env = std::move(env)});
  }

  // Every tag is a repository on the test registry, addressed by its host.
  std::string Ref(const std::string& tag) const { return registry_->host() + "/" + tag; }
  // This is the folder passed as --temp-folder, where the archives and result.json land.
  std::string temp() const { return work_.Join("temp"); }

  // skopeo inspect of a pushed image, with `what` ("--raw", "--config")
  // when not empty.
  json Inspect(const std::string& tag, const std::string& what = "") {
    // The test registry is reached with TLS verification off.
    std::vector<std::string> args = {"inspect", "--tls-verify=false"};
    if (!what.empty()) args.push_back(what);
    args.push_back("docker://" + Ref(tag));
    return testsupport::SkopeoJson(args);
  }

  // The digests of the blobs whose upload was committed since request
  // `from` of the access log.
  std::set<std::string> CommittedBlobs(size_t from) {
    // This is a set, so a digest committed twice counts once.
    std::set<std::string> digests;
    auto log = registry_->Requests();
    for (size_t i = from; i < log.size(); ++i) {
      const std::string& uri = log[i].uri;
      const size_t at = uri.find("digest=sha256");
      // Only a PUT to an upload URL carrying a digest counts, because that request commits a blob.
      // HEAD checks and mount POSTs are not counted, so blobs the registry already had are left
      // out.
      if (log[i].method != "PUT" || uri.find("/blobs/uploads/") == std::string::npos || at == std::string::npos) {
        continue;
      }
      // Skipping the seven characters of "digest=" leaves the value starting at "sha256".
      std::string digest = uri.substr(at + 7);
      // The colon may arrive percent-encoded. For example, "sha256%3Aab…&x" becomes
      // "sha256:ab…&x".
      if (digest.starts_with("sha256%3A")) digest.replace(0, 9, "sha256:");
      // Keeps the 7 characters of "sha256:" and 64 hex digits, which cuts off any query parameters
      // that follow.
      digests.insert(digest.substr(0, 71));
    }
    return digests;
  }

  // The project's layer digests of a pushed image: its last `n` layers.
  std::vector<std::string> ProjectLayers(const std::string& tag, size_t n) {
    // The raw manifest lists layers bottom first, so the project layers, sitting above the base
    // layers, are its last `n` entries.
    json manifest = Inspect(tag, "--raw");
    std::vector<std::string> digests;
    const json& layers = manifest["layers"];
    // `n` must not exceed the number of layers.
    for (size_t i = layers.size() - n; i < layers.size(); ++i) digests.push_back(layers[i]["digest"]);
    return digests;
  }

  std::unique_ptr<testsupport::registry::Registry> registry_;
  TempDir home_, work_;
};

// The same content with other file times, on another path, gives the same
// image under SOURCE_DATE_EPOCH, in both modes; its time stamps are clamped.
TEST_F(CreateLayersTest, SourceDateEpochGivesTheSameImage) {
  TempDir packages;
  // Two copies with the same bytes but different times and paths.
  MakePackage(packages.Join("a"), kEpoch + 1000);
  MakePackage(packages.Join("b"), kEpoch + 5000);

  // A value that is no count of seconds: nothing is written.
  auto bad = Create(packages.Join("a"), "team/game:bad", {}, {"SOURCE_DATE_EPOCH=1.5"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_THAT(bad.err, HasSubstr("Error: SOURCE_DATE_EPOCH: \"1.5\" is not a decimal count of seconds since "
                                 "1970-01-01 00:00:00 UTC\n"));
  EXPECT_FALSE(stdfs::exists(temp()));

  const std::vector<std::string> env = {"SOURCE_DATE_EPOCH=" + std::to_string(kEpoch)};
  // Runs one-layer mode first, then split mode. The tags differ per mode, for example team/game:a
  // and team/game:a-split.
  for (bool split : {false, true}) {
    SCOPED_TRACE(split ? "split layers" : "one layer");
    std::vector<std::string> flags;
    if (split) flags.push_back("--split-layers");
    std::vector<std::string> digests;
    for (const char* copy : {"a", "b"}) {
      const std::string tag = std::string("team/game:") + copy + (split ? "-split" : "");
      auto r = Create(packages.Join(copy), tag, flags, env);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      // The manifest digest covers the configuration and every layer. Equal digests mean the two
      // images are byte for byte the same.
      digests.push_back(Inspect(tag)["Digest"]);
    }
    EXPECT_EQ(digests[0], digests[1]);
    json config = Inspect(std::string("team/game:a") + (split ? "-split" : ""), "--config");
    EXPECT_EQ(config["created"], kEpochText);
    // kEpoch lies before the base images' times, so every history entry, the base's included, must
    // have been clamped to it.
    for (const json& h : config["history"]) {
      EXPECT_LE(h["created"].get<std::string>(), std::string(kEpochText)) << h.dump();
    }
  }

}

// Builds v1, then v2 with only the program changed, and v3 with one pack changed, counting uploads
// each time. It then pushes v3 again with --skip-building and checks that each mode's record is
// refused by the other.
TEST_F(CreateLayersTest, SplitLayersPushOnlyWhatChanged) {
  TempDir packages;
  const std::string first = packages.Join("first");
  MakePackage(first, kEpoch + 1000);
  const std::vector<std::string> env = {"SOURCE_DATE_EPOCH=" + std::to_string(kEpoch)};
  auto r = Create(first, "team/game:v1", {"--split-layers"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* layer : {"engine", "paks-01", "paks-02", "other"}) {
    EXPECT_THAT(r.err, HasSubstr(std::string("Appending Project tar to container: project-") + layer + ".tar.gz\n"));
  }
  // The registry holds no project layers before the first build.
  EXPECT_THAT(r.err, HasSubstr("0 of 4 project layers were in the registry already and were not sent\n"));
  EXPECT_TRUE(r.err.ends_with(std::string(kPushedLine) + "\n")) << r.err;
  json config = Inspect("team/game:v1", "--config");
  EXPECT_EQ(config["config"]["Entrypoint"], (std::vector<std::string>{"/usr/bin/entrypoint.sh", "/opt/project/Game.sh"}));
  const std::vector<std::string> v1 = ProjectLayers("team/game:v1", 4);

  // Unpacked, the image holds the package file for file.
  {
    TempDir oci;
    ASSERT_TRUE(testsupport::RunProgram({testsupport::kSkopeo, "copy", "-q", "--src-tls-verify=false",
                                         "docker://" + Ref("team/game:v1"), "oci:" + oci.path() + ":x"}));
    std::vector<std::string> unpack = {"/usr/bin/umoci", "unpack", "--image", oci.path() + ":x", oci.Join("bundle")};
    // umoci unpacks as a non-root user only with --rootless.
    if (geteuid() != 0) unpack.insert(unpack.begin() + 1, "--rootless");
    auto unpacked = testsupport::RunProgram(unpack);
    ASSERT_TRUE(unpacked) << unpacked.error().Message();
    // --no-dereference compares symlinks as links rather than their targets. Exit status 0 means
    // the two trees are the same.
    auto diff = testsupport::Run({"/usr/bin/diff", "-r", "--no-dereference", first, oci.Join("bundle/rootfs/opt/project")});
    EXPECT_EQ(diff.exit_code, 0) << diff.out << diff.err;
  }

  // Copied anew (new times) with only the program rebuilt: only the last
  // layer is sent (and the configuration).
  const std::string second = packages.Join("second");
  // The file times are new, but SOURCE_DATE_EPOCH clamps them, so only the rebuilt program changes
  // a layer.
  MakePackage(second, kEpoch + 9000);
  testsupport::WriteFile(second + "/Game/Binaries/Linux/Game", "rebuilt program", 0755);
  // The log size before the run, so CommittedBlobs sees only this run's uploads.
  size_t before = registry_->Requests().size();
  r = Create(second, "team/game:v2", {"--split-layers"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("3 of 4 project layers were in the registry already and were not sent\n"));
  const std::vector<std::string> v2 = ProjectLayers("team/game:v2", 4);
  // The engine and both pack layers are reused unchanged. Only the last layer, the one holding the
  // program, differs.
  EXPECT_EQ(std::vector<std::string>(v2.begin(), v2.begin() + 3), std::vector<std::string>(v1.begin(), v1.begin() + 3));
  EXPECT_NE(v2[3], v1[3]);
  const std::string config_digest = Inspect("team/game:v2", "--raw")["config"]["digest"];
  // The manifest is not a blob upload, so the only uploads are the new layer and the
  // configuration.
  EXPECT_EQ(CommittedBlobs(before), (std::set<std::string>{v2[3], config_digest}));

  // One content pack changed: only its layer is sent.
  testsupport::WriteFile(second + "/Game/Content/Paks/pakchunk1-Linux.ucas", "new content");
  before = registry_->Requests().size();
  r = Create(second, "team/game:v3", {"--split-layers"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> v3 = ProjectLayers("team/game:v3", 4);
  EXPECT_NE(v3[2], v2[2]);
  EXPECT_EQ(CommittedBlobs(before), (std::set<std::string>{v3[2], Inspect("team/game:v3", "--raw")["config"]["digest"]}));

  // --skip-building pushes the same layers again, reading result.json.
  const json record = json::parse(testsupport::ReadFile(temp() + "/result.json"));
  EXPECT_EQ(record["Layers"], (std::vector<std::string>{"project-engine.tar.gz", "project-paks-01.tar.gz",
                                                         "project-paks-02.tar.gz", "project-other.tar.gz"}));
  before = registry_->Requests().size();
  // An empty package drops --package. The build is taken from the record in the temp folder.
  r = Create("", "team/game:v3-again", {"--skip-building", "--split-layers"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("4 of 4 project layers were in the registry already and were not sent\n"));
  EXPECT_EQ(Inspect("team/game:v3-again")["Digest"], Inspect("team/game:v3")["Digest"]);
  // All four project layers and the configuration were already there, so nothing is uploaded.
  EXPECT_EQ(CommittedBlobs(before), std::set<std::string>{});

  // A record of one mode is refused by the other.
  r = Create("", "team/game:wrong", {"--skip-building"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: " + temp() +
                               "/result.json records a build with --split-layers: run again with --split-layers, or "
                               "without --skip-building to build anew\n"));
  // A one-layer build rewrites result.json without the "Layers" key. That turns the record into
  // the other mode's.
  r = Create(first, "team/game:one", {}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("project layers were in the registry")));
  EXPECT_EQ(json::parse(testsupport::ReadFile(temp() + "/result.json")).contains("Layers"), false);
  // Now the split-mode --skip-building run is the one refused.
  r = Create("", "team/game:wrong", {"--skip-building", "--split-layers"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: " + temp() +
                               "/result.json records a build without --split-layers: run again without "
                               "--split-layers, or without --skip-building to build anew\n"));
}

TEST_F(CreateLayersTest, SplitLayersOfAWindowsPackage) {
  TempDir pkg;
  testsupport::MakeWindowsPackage(pkg.path());
  testsupport::WriteFile(pkg.Join("Game/Content/Paks/Game.utoc"), "toc");
  // No SOURCE_DATE_EPOCH is set here. Only the layer form and the files are checked.
  auto r = Create(pkg.path(), "team/wingame:v1", {"--os-type", "windows", "--split-layers"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json config = Inspect("team/wingame:v1", "--config");
  EXPECT_EQ(config["config"]["Entrypoint"], std::vector<std::string>{"C:\\UE\\Game\\Binaries\\Win64\\Game-Cmd.exe"});

  TempDir oci;
  ASSERT_TRUE(testsupport::RunProgram({testsupport::kSkopeo, "copy", "-q", "--src-tls-verify=false",
                                       "docker://" + Ref("team/wingame:v1"), "oci:" + oci.path() + ":x"}));
  json index = json::parse(testsupport::ReadFile(oci.Join("index.json")));
  // Maps "sha256:<hex>" to its path in the OCI layout by dropping the seven-character prefix.
  auto blob = [&](const std::string& digest) { return oci.Join("blobs/sha256/" + digest.substr(7)); };
  json manifest = json::parse(testsupport::ReadFile(blob(index["manifests"][0]["digest"])));
  const json& layers = manifest["layers"];
  // Only the last three layers are examined, so at least three must exist.
  ASSERT_GE(layers.size(), 3u);
  std::set<std::string> names;
  for (size_t i = layers.size() - 3; i < layers.size(); ++i) {
    json list = testsupport::tarcheck::List(blob(layers[i]["digest"]));
    ASSERT_GE(list.size(), 3u) << list.dump();
    // Each of these layers starts with the Files and Hives folders, then Files/UE.
    EXPECT_EQ(list[0]["name"], "Files");
    EXPECT_EQ(list[1]["name"], "Hives");
    EXPECT_EQ(list[2]["name"], "Files/UE");
    // From Files/UE on, every entry carries the MSWINDOWS.rawsd PAX header. The names are gathered
    // across all three layers.
    for (size_t j = 2; j < list.size(); ++j) {
      EXPECT_TRUE(list[j]["pax_headers"].contains("MSWINDOWS.rawsd")) << list[j].dump();
      names.insert(list[j]["name"].get<std::string>());
    }
  }
  // Each expected file must be in one of the three layers, whichever it is.
  for (const char* name : {"Files/UE/Engine/Binaries/ThirdParty/Ogg/Win64/libogg_64.dll",
                           "Files/UE/Game/Content/Paks/Game.pak", "Files/UE/Game/Content/Paks/Game.utoc",
                           "Files/UE/Game/Binaries/Win64/Game-Cmd.exe", "Files/UE/Game.exe"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
}

}  // namespace
}  // namespace cmd
