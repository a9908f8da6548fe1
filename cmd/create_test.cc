// podwright create, end to end: the built program against docker-registry,
// with the base images served by a local mirror of the public registry, and
// the pushed image read back by skopeo and umoci-independent tar listings.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <span>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/env.h"
#include "testsupport/baseimages/baseimages.h"
#include "testsupport/common/common.h"
#include "testsupport/common/peers.h"
#include "testsupport/httptest/tls.h"
#include "testsupport/packages/packages.h"
#include "testsupport/registry/registry.h"
#include "testsupport/tarcheck/tarcheck.h"

namespace cmd {
namespace {

namespace baseimages = testsupport::baseimages;
using nlohmann::json;
using testsupport::RunResult;
using testsupport::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSuccess[] = "successfully pushed the container";

std::vector<std::string> Strings(std::span<const std::string_view> values) {
  return {values.begin(), values.end()};
}

class CreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mirror = testsupport::registry::Registry::Start();
    ASSERT_TRUE(mirror) << mirror.error().Message();
    mirror_ = std::move(*mirror);
    ASSERT_TRUE(baseimages::Push(*mirror_));
  }

  // The built program, with a home of its own (no credentials but those a
  // test stores) and the mirror standing in for the public registry.
  RunResult Run(std::vector<std::string> args, std::vector<std::string> env = {}, bool err_terminal = false) {
    args.insert(args.begin(), PODWRIGHT_BINARY);
    return testsupport::Run(args, {.cwd = work_.path(), .env = Env(std::move(env)), .err_terminal = err_terminal});
  }
  // The same, started without waiting.
  std::unique_ptr<testsupport::Child> Start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), PODWRIGHT_BINARY);
    return testsupport::Start(args, {.cwd = work_.path(), .env = Env(std::move(env))});
  }
  std::vector<std::string> Env(std::vector<std::string> env) const {
    env.push_back("HOME=" + home_.path());
    env.push_back("DOCKER_CONFIG=" + home_.Join(".docker"));
    env.push_back("XDG_RUNTIME_DIR=" + home_.Join("run"));
    env.push_back("PODWRIGHT_REGISTRY_MIRROR=" + mirror_->host());
    for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
      env.push_back(std::string(proxy) + "=");
    }
    return env;
  }

  // create of `package` to `tag`, building into the temp folder.
  RunResult Create(const std::string& package, const std::string& tag, std::vector<std::string> extra = {},
                   std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"create", "--package", package, "--tag", tag, "--temp-folder", temp()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args, std::move(env));
  }

  std::string temp() const { return work_.Join("temp"); }

  // The layers of a pushed image, bottom first, as tar listings of an OCI
  // copy (skopeo verifies every digest on the way).
  std::vector<json> LayerListings(const std::string& ref, std::vector<std::string> flags = {"--src-tls-verify=false"}) {
    TempDir oci;
    std::vector<std::string> copy = {testsupport::kSkopeo, "copy", "-q"};
    copy.insert(copy.end(), flags.begin(), flags.end());
    copy.push_back("docker://" + ref);
    copy.push_back("oci:" + oci.path() + ":x");
    auto copied = testsupport::RunProgram(copy);
    EXPECT_TRUE(copied) << copied.error().Message();
    json index = json::parse(testsupport::ReadFile(oci.Join("index.json")), nullptr, false);
    std::string manifest_digest = index["manifests"][0]["digest"];
    auto blob = [&](const std::string& digest) { return oci.Join("blobs/sha256/" + digest.substr(7)); };
    json manifest = json::parse(testsupport::ReadFile(blob(manifest_digest)), nullptr, false);
    std::vector<json> out;
    for (const auto& layer : manifest["layers"]) out.push_back(testsupport::tarcheck::List(blob(layer["digest"])));
    return out;
  }

  std::unique_ptr<testsupport::registry::Registry> mirror_;
  TempDir home_, work_;
};

TEST_F(CreateTest, LinuxPackageToALoopbackRegistry) {
  TempDir pkg;
  testsupport::MakeLinuxPackage(pkg.path());
  for (bool insecure : {false, true}) {
    SCOPED_TRACE(insecure ? "--insecure" : "plain");
    const std::string tag = mirror_->host() + (insecure ? "/team/game:insecure" : "/team/game:v1");
    auto r = Create(pkg.path(), tag, insecure ? std::vector<std::string>{"--insecure"} : std::vector<std::string>{});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Pulling base container: vantorel/quorvane-base:linux\n"));
    EXPECT_THAT(r.err, HasSubstr("Setting the entry point to in the container to "
                                 "[/usr/bin/entrypoint.sh /opt/project/Game.sh]\n"));
    EXPECT_THAT(r.err, HasSubstr("Pushing Container to registry " + tag + "\n"));
    EXPECT_TRUE(r.err.ends_with(std::string(kSuccess) + "\n")) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\r\n"));  // the progress line, ended
    // Standard error is no terminal: no push progress line.
    EXPECT_THAT(r.err, Not(HasSubstr("Pushing:")));
    EXPECT_THAT(r.err, Not(HasSubstr("\r")));

    json config = testsupport::SkopeoJson({"inspect", "--tls-verify=false", "--config", "docker://" + tag});
    EXPECT_EQ(config["config"]["Entrypoint"], (std::vector<std::string>{"/usr/bin/entrypoint.sh", "/opt/project/Game.sh"}));
    EXPECT_EQ(config["config"]["Cmd"], Strings(baseimages::kLinuxCmd));
    EXPECT_EQ(config["config"]["Env"], Strings(baseimages::kLinuxEnv));
    EXPECT_EQ(config["config"]["WorkingDir"], baseimages::kLinuxWorkingDir);
    EXPECT_EQ(config["os"], "linux");
    EXPECT_EQ(config["architecture"], "amd64");
    json base = testsupport::SkopeoJson({"inspect", "--tls-verify=false", "--config",
                        "docker://" + mirror_->host() + "/vantorel/quorvane-base:linux"});
    EXPECT_EQ(config["rootfs"]["diff_ids"].size(), base["rootfs"]["diff_ids"].size() + 1);
    EXPECT_EQ(config["history"].size(), base["history"].size() + 1);

    auto layers = LayerListings(tag);
    ASSERT_EQ(layers.size(), 3u);
    std::map<std::string, json> entries;
    for (const auto& e : layers.back()) entries[e["name"]] = e;
    ASSERT_TRUE(entries.contains("/opt/project/Game.sh")) << layers.back().dump();
    EXPECT_EQ(entries["/opt/project/Game.sh"]["mode"], 0777);
    EXPECT_EQ(entries["/opt/project/Game.sh"]["uid"], 1000);
    EXPECT_EQ(entries["/opt/project/Game.sh"]["gid"], 1000);
    EXPECT_TRUE(entries.contains("/opt/project/Game/Binaries/Linux/Game"));
  }
}

TEST_F(CreateTest, PushProgressOnATerminal) {
  TempDir pkg;
  testsupport::MakeLinuxPackage(pkg.path());
  const std::string tag = mirror_->host() + "/team/game:terminal";
  auto r = Run({"create", "--package", pkg.path(), "--tag", tag, "--temp-folder", temp()}, {}, true);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Redrawn in place after the push's log line, then ended before the next.
  const size_t pushing = r.err.find("Pushing Container to registry " + tag + "\n");
  ASSERT_NE(pushing, std::string::npos) << r.err;
  const std::string after = r.err.substr(pushing);
  EXPECT_THAT(after, ::testing::ContainsRegex("\n\rPushing: [0-9.]+ (B|KiB|MiB) / [0-9.]+ (B|KiB|MiB), "
                                              "[0-9.]+ (B|KiB|MiB|GiB)/s"));
  const size_t last = after.rfind("\rPushing: ");
  const size_t end = after.find('\n', last);
  ASSERT_NE(end, std::string::npos) << after;
  const std::string final_line = after.substr(last + 1, end - last - 1);
  // Complete: bytes done equal the total.
  const std::string counts = final_line.substr(9, final_line.find(',') - 9);
  const size_t slash = counts.find(" / ");
  EXPECT_EQ(counts.substr(0, slash), counts.substr(slash + 3)) << final_line;
  EXPECT_TRUE(after.substr(end + 1).ends_with(std::string(kSuccess) + "\n")) << after;
}

TEST_F(CreateTest, WindowsPackageOnTheWindowsBase) {
  TempDir pkg;
  testsupport::MakeWindowsPackage(pkg.path());
  const std::string tag = mirror_->host() + "/team/wingame:v1";
  auto r = Create(pkg.path(), tag, {"--os-type", "Windows"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json config = testsupport::SkopeoJson({"inspect", "--tls-verify=false", "--config", "docker://" + tag});
  EXPECT_EQ(config["config"]["Entrypoint"], std::vector<std::string>{"C:\\UE\\Game\\Binaries\\Win64\\Game-Cmd.exe"});
  EXPECT_EQ(config["os"], "windows");
  json manifest = testsupport::SkopeoJson({"inspect", "--tls-verify=false", "--raw", "docker://" + tag});
  // The base is an OCI image: its appended layer takes the OCI gzip type.
  EXPECT_EQ(manifest["layers"].back()["mediaType"], "application/vnd.oci.image.layer.v1.tar+gzip");

  auto layers = LayerListings(tag);
  ASSERT_FALSE(layers.empty());
  const json& project = layers.back();
  ASSERT_GE(project.size(), 3u);
  EXPECT_EQ(project[0]["name"], "Files");
  EXPECT_EQ(project[1]["name"], "Hives");
  bool found = false;
  for (const auto& e : project) {
    if (e["name"] == "Files/UE/Game/Binaries/Win64/Game-Cmd.exe") {
      found = true;
      EXPECT_TRUE(e["pax_headers"].contains("MSWINDOWS.rawsd"));
    }
  }
  EXPECT_TRUE(found) << project.dump();
}

TEST_F(CreateTest, TlsRegistryWithCredentialsStoredByAuth) {
  auto ca = testsupport::httptest::TestCa::Create();
  ASSERT_TRUE(ca) << ca.error().Message();
  auto cert = (*ca)->Issue({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(cert);
  auto secure = testsupport::registry::Registry::Start(
      {.username = "builder", .password = "s3cret", .tls_cert_file = cert->cert_file, .tls_key_file = cert->key_file});
  ASSERT_TRUE(secure) << secure.error().Message();
  const std::vector<std::string> env = {"SSL_CERT_FILE=" + (*ca)->ca_file()};
  auto stored = testsupport::Run({PODWRIGHT_BINARY, "auth", "-r", (*secure)->host(), "-u", "builder", "-p", "s3cret"},
                                 {.env = {"HOME=" + home_.path(), "DOCKER_CONFIG=" + home_.Join(".docker")}});
  ASSERT_EQ(stored.exit_code, 0) << stored.err;

  TempDir pkg;
  testsupport::MakeLinuxPackage(pkg.path());
  const std::string tag = (*secure)->host() + "/team/game:v1";
  auto r = Create(pkg.path(), tag, {}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  TempDir certs;
  std::filesystem::copy_file((*ca)->ca_file(), certs.Join("ca.crt"));
  json config = testsupport::SkopeoJson({"inspect", "--cert-dir", certs.path(), "--creds", "builder:s3cret", "--config", "docker://" + tag});
  EXPECT_EQ(config["config"]["Entrypoint"], (std::vector<std::string>{"/usr/bin/entrypoint.sh", "/opt/project/Game.sh"}));
}

TEST_F(CreateTest, SkipBuildingPushesAgainWithoutBlobsOrByMounting) {
  TempDir pkg;
  testsupport::MakeLinuxPackage(pkg.path());
  auto first = Create(pkg.path(), mirror_->host() + "/team/game:v1");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string archive = temp() + "/project.tar.gz";
  const auto built_at = std::filesystem::last_write_time(archive);

  // The same image to the same repository: one HEAD per blob and the
  // manifest, no blob bytes.
  const size_t before = mirror_->Requests().size();
  auto again = Run({"create", "--skip-building", "--temp-folder", temp(), "--tag", mirror_->host() + "/Team/Game:V1"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(std::filesystem::last_write_time(archive), built_at);
  std::vector<std::string> pushed;
  auto log = mirror_->Requests();
  for (size_t i = before; i < log.size(); ++i) {
    if (log[i].method != "GET") pushed.push_back(log[i].method + " " + log[i].uri);
  }
  EXPECT_THAT(pushed, Not(::testing::Contains(HasSubstr("/blobs/uploads/"))));
  EXPECT_THAT(pushed, ::testing::Contains("PUT /v2/team/game/manifests/v1"));  // lower-cased

  // Another repository of the same registry: the base layers are mounted.
  auto other = Run({"create", "--skip-building", "--temp-folder", temp(), "--tag", mirror_->host() + "/team/other:v1"});
  ASSERT_EQ(other.exit_code, 0) << other.err;
  bool mounted = false;
  for (const auto& e : mirror_->Requests()) {
    if (e.method == "POST" && e.uri.starts_with("/v2/team/other/blobs/uploads/?") &&
        e.uri.find("mount=") != std::string::npos) {
      mounted = true;
    }
  }
  EXPECT_TRUE(mounted);
}

// A run takes its temp folder for itself: a second run pointed at the same
// folder, arriving while the first runs, fails at once with status 1 and
// leaves the folder as it was (also with --skip-building), and the first
// ends with a complete image of its own package. The first run is held
// once it has written the archive and result.json (at its next credential
// lookup, the base image's pull) by a credential helper that waits for the
// test, in both orders of arrival of two packages. A run killed with SIGKILL while it holds the folder (and
// while its helper still runs) does not keep the next run out.
TEST_F(CreateTest, ARunTakesItsTempFolderForItself) {
  TempDir bin, gate, packages;
  testsupport::WriteScript(bin.Join("docker-credential-gate"),
                           "if [ -e \"$PW_FOLDER/result.json\" ]; then\n"
                           "  touch \"$PW_GATE/entered\"\n"
                           "  while [ ! -e \"$PW_GATE/open\" ] && [ -d \"$PW_GATE\" ]; do sleep 0.02; done\n"
                           "fi\n"
                           "echo \"credentials not found in native keychain\"\n"
                           "exit 1\n");
  testsupport::WriteFile(home_.Join(".docker/config.json"),
                         R"({"credHelpers": {")" + mirror_->host() + R"(": "gate"}})");
  const std::vector<std::string> env = {"PW_GATE=" + gate.path(),
                                        "PATH=" + bin.path() + ":" + platform::Getenv("PATH").value_or("/usr/bin:/bin")};
  // Every helper still waiting goes on when the test ends, however it ends
  // (and ends once the gate's folder is gone).
  TempDir open_gate;
  testsupport::WriteFile(open_gate.Join("open"), "");
  struct Opener {
    const std::string path;
    ~Opener() { testsupport::TryWriteFile(path, "").IgnoreError(); }
  } opener{gate.Join("open")};
  auto reset_gate = [&] {
    std::filesystem::remove(gate.Join("entered"));
    std::filesystem::remove(gate.Join("open"));
  };
  auto wait_entered = [&](testsupport::Child& child) {
    for (int i = 0; i < 6000 && !testsupport::Exists(gate.Join("entered")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (auto done = child.Wait(std::chrono::milliseconds(0))) {
        ADD_FAILURE() << "the first run ended early:\n" << done->err;
        return false;
      }
    }
    return testsupport::Exists(gate.Join("entered"));
  };
  auto folder_state = [](const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      files[e.path().filename().string()] = testsupport::ReadFile(e.path().string());
    }
    return files;
  };
  for (const char* name : {"alpha", "bravo"}) {
    testsupport::MakeLinuxPackage(packages.Join(name));
    testsupport::WriteFile(packages.Join(std::string(name) + "/Game/Content/" + name + ".txt"), name);
  }

  struct Order {
    std::string first, second;
  };
  for (const Order& order : {Order{"alpha", "bravo"}, Order{"bravo", "alpha"}}) {
    SCOPED_TRACE(order.first + " first");
    reset_gate();
    const std::string folder = work_.Join(order.first + "-first");
    std::vector<std::string> run_env = env;
    run_env.push_back("PW_FOLDER=" + folder);
    const std::string tag = mirror_->host() + "/team/game:" + order.first;
    auto first =
        Start({"create", "--package", packages.Join(order.first), "--tag", tag, "--temp-folder", folder}, run_env);
    ASSERT_TRUE(wait_entered(*first));
    const auto before = folder_state(folder);
    ASSERT_TRUE(before.contains("project.tar.gz") && before.contains("result.json"));

    const std::string busy = "Error: temp folder " + folder +
                             " is in use by another run of create: wait for it to end, or use another --temp-folder\n";
    const std::vector<std::vector<std::string>> seconds = {
        {"create", "--package", packages.Join(order.second), "--tag", mirror_->host() + "/team/game:late",
         "--temp-folder", folder},
        {"create", "--skip-building", "--tag", mirror_->host() + "/team/game:late", "--temp-folder", folder},
    };
    for (const auto& args : seconds) {
      auto second = Run(args, run_env);
      EXPECT_EQ(second.exit_code, 1);
      EXPECT_EQ(second.err, busy);
      EXPECT_EQ(folder_state(folder), before);
    }

    testsupport::WriteFile(gate.Join("open"), "");
    auto done = first->Wait(std::chrono::minutes(2));
    ASSERT_TRUE(done);
    ASSERT_EQ(done->exit_code, 0) << done->err;
    auto layers = LayerListings(tag);
    ASSERT_EQ(layers.size(), 3u);
    std::set<std::string> names;
    for (const auto& e : layers.back()) names.insert(e["name"]);
    EXPECT_TRUE(names.contains("/opt/project/Game/Content/" + order.first + ".txt"));
    EXPECT_FALSE(names.contains("/opt/project/Game/Content/" + order.second + ".txt"));
  }

  reset_gate();
  const std::string folder = work_.Join("killed");
  std::vector<std::string> run_env = env;
  run_env.push_back("PW_FOLDER=" + folder);
  auto killed = Start({"create", "--package", packages.Join("alpha"), "--tag", mirror_->host() + "/team/game:killed",
                       "--temp-folder", folder},
                      run_env);
  ASSERT_TRUE(wait_entered(*killed));
  killed->Signal(SIGKILL);
  auto gone = killed->Wait(std::chrono::seconds(30));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->signal, SIGKILL);
  // Its helper still waits at the gate: the lock must not have passed to it.
  auto next = Run({"create", "--package", packages.Join("bravo"), "--tag", mirror_->host() + "/team/game:next",
                   "--temp-folder", folder},
                  {"PW_GATE=" + open_gate.path(), env[1]});
  EXPECT_EQ(next.exit_code, 0) << next.err;
}

// A file of `size` bytes that gzip cannot shrink, so that compressing it
// takes long enough for the push to wait on the archive.
void WriteIncompressible(const std::string& path, size_t size) {
  std::mt19937_64 random(20);
  std::string data(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = random();
    std::memcpy(data.data() + i, &v, 8);
  }
  testsupport::WriteFile(path, data);
}

// A socket file at path, which the archive refuses.
void MakeSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(addr.sun_path)) << path;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
  ::close(fd);
}

// The log lines of a build of the Linux test package pushed to `tag`, from
// the archive's end to the push, in their order.
std::vector<std::string> StepLines(const std::string& tag) {
  return {
      "Adding Files Completed\n",
      "Pulling base container: vantorel/quorvane-base:linux\n",
      "Appending Project tar to container: project.tar.gz\n",
      "Setting the entry point to in the container to [/usr/bin/entrypoint.sh /opt/project/Game.sh]\n",
      "Pushing Container to registry " + tag + "\n",
  };
}

// Where the last of `lines` ends in `err` when each of them is there once
// and in this order; npos (with a failure naming the line) otherwise.
size_t LinesInOrder(const std::string& err, std::span<const std::string> lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = err.find(line, at);
    if (found == std::string::npos) {
      ADD_FAILURE() << "missing or out of order: " << line;
      return std::string::npos;
    }
    EXPECT_EQ(err.find(line, found + 1), std::string::npos) << "twice: " << line;
    at = found + line.size();
  }
  return at;
}

// The push runs while the archive is written; what the user sees, and the
// image, are those of the run that builds first and pushes afterwards
// (--skip-building pushes the same archive that way).
TEST_F(CreateTest, ThePushFollowsTheArchiveAndGivesTheSameImage) {
  TempDir pkg;
  testsupport::MakeLinuxPackage(pkg.path());
  WriteIncompressible(pkg.Join("Game/Content/Paks/big.bin"), 24 << 20);
  const std::vector<std::string> epoch = {"SOURCE_DATE_EPOCH=1700000000"};
  const std::string tag = mirror_->host() + "/team/game:overlap";
  auto r = Create(pkg.path(), tag, {}, epoch);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines = StepLines(tag);
  lines.push_back(std::string(kSuccess) + "\n");
  const size_t at = LinesInOrder(r.err, lines);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(at, r.err.size()) << r.err;
  const std::string record = testsupport::ReadFile(temp() + "/result.json");

  const std::string again = mirror_->host() + "/team/game:sequential";
  auto s = Run({"create", "--skip-building", "--temp-folder", temp(), "--tag", again}, epoch);
  ASSERT_EQ(s.exit_code, 0) << s.err;
  EXPECT_EQ(testsupport::ReadFile(temp() + "/result.json"), record);
  const json first = testsupport::SkopeoJson({"inspect", "--tls-verify=false", "docker://" + tag});
  const json second = testsupport::SkopeoJson({"inspect", "--tls-verify=false", "docker://" + again});
  EXPECT_EQ(first["Digest"], second["Digest"]);
  EXPECT_EQ(first["Layers"], second["Layers"]);
  auto layers = LayerListings(tag);  // every digest verified
  ASSERT_EQ(layers.size(), 3u);
}

// The counts of the last state of a push progress line in a run's log:
// "<done> / <total>"; empty when none was drawn.
std::string LastProgressCounts(const std::string& err) {
  const size_t last = err.rfind("\rPushing: ");
  if (last == std::string::npos) return "";
  const size_t from = last + std::string_view("\rPushing: ").size();
  return err.substr(from, err.find(',', from) - from);
}

// The push beside the archive on a terminal: the lines of the run without a
// terminal, in their order; the progress line drawn only after the registry
// steps' lines (nothing while the archive is written), once, and ending at
// the push's real total: that of the sequential run of the same image.
TEST_F(CreateTest, ThePushBesideTheArchiveDrawsItsProgressLineAfterTheSteps) {
  TempDir pkg;
  testsupport::MakeLinuxPackage(pkg.path());
  WriteIncompressible(pkg.Join("Game/Content/Paks/big.bin"), 24 << 20);
  const std::vector<std::string> epoch = {"SOURCE_DATE_EPOCH=1700000000"};
  const std::string tag = mirror_->host() + "/team/game:overlap-terminal";
  auto r = Run({"create", "--package", pkg.path(), "--tag", tag, "--temp-folder", temp()}, epoch, true);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = StepLines(tag);
  const size_t at = LinesInOrder(r.err, lines);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\rPushing: "), at) << r.err;
  // Redrawn in place, ended once, then the run's last line.
  EXPECT_THAT(r.err.substr(at), ::testing::MatchesRegex("(\rPushing: [^\r\n]+)+\n[^\r\n]*" + std::string(kSuccess) + "\n"));
  const std::string counts = LastProgressCounts(r.err);
  const size_t slash = counts.find(" / ");
  ASSERT_NE(slash, std::string::npos) << r.err;
  EXPECT_EQ(counts.substr(0, slash), counts.substr(slash + 3)) << r.err;

  const std::string again = mirror_->host() + "/team/game:sequential-terminal";
  auto s = Run({"create", "--skip-building", "--temp-folder", temp(), "--tag", again}, epoch, true);
  ASSERT_EQ(s.exit_code, 0) << s.err;
  EXPECT_EQ(LastProgressCounts(s.err), counts) << s.err;
  const json first = testsupport::SkopeoJson({"inspect", "--tls-verify=false", "docker://" + tag});
  const json second = testsupport::SkopeoJson({"inspect", "--tls-verify=false", "docker://" + again});
  EXPECT_EQ(first["Digest"], second["Digest"]);
}

// An archive that fails at its start, in its middle or at its end stops the
// push beside it: the archive's error is the run's, nothing is pushed
// under the tag, and the run ends (no thread left waiting).
TEST_F(CreateTest, AnArchiveThatFailsStopsThePush) {
  struct Case {
    const char* name;
    std::string socket;  // below the package, in walk order
  };
  const Case cases[] = {
      {"start", "AAA.sock"},
      {"middle", "Game/Content/Paks/big.sock"},
      {"end", "zzz.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir pkg;
    testsupport::MakeLinuxPackage(pkg.path());
    WriteIncompressible(pkg.Join("Game/Content/Paks/big.bin"), 8 << 20);
    MakeSocket(pkg.Join(c.socket));
    const std::string tag = mirror_->host() + "/team/broken:" + c.name;
    auto r = Create(pkg.path(), tag);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Error: adding \"" + c.socket + "\": tar: sockets not supported\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("Pulling base container")));
    EXPECT_THAT(r.err, Not(HasSubstr(kSuccess)));
    auto inspected = testsupport::RunProgram({testsupport::kSkopeo, "inspect", "--tls-verify=false", "docker://" + tag});
    EXPECT_FALSE(inspected) << "the tag was pushed";
  }
}

TEST_F(CreateTest, FailureExits) {
  TempDir linux_pkg, windows_pkg;
  const std::string script = testsupport::MakeLinuxPackage(linux_pkg.path());
  const std::string launcher = testsupport::MakeWindowsPackage(windows_pkg.path());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // a line of standard error
  };
  const std::string tag = mirror_->host() + "/team/game:v1";
  const Case cases[] = {
      {"unknown os type", {"create", "--tag", tag, "--os-type", "mac"},
       "Error: OS type \"mac\" unrecognized, valid options are \"linux\" and \"windows\""},
      {"entry point and skip building", {"create", "--tag", tag, "--entrypointFile", script, "--skip-building=false"},
       "Cannot apply both --entrypointFile and --skip-building"},
      {"entry point of another system",
       {"create", "--tag", tag, "--entrypointFile", launcher, "--os-type", "linux", "--package", windows_pkg.path()},
       "OSType mismatch, entrypoint file is \"Win64\" but --os-type requested \"linux\""},
      {"skip building without a record", {"create", "--tag", tag, "--skip-building", "--temp-folder", temp()},
       "Error: stat " + temp() + "/result.json: no such file or directory"},
      {"unreachable destination", {"create", "--tag", "127.0.0.1:1/team/game:v1", "--package", linux_pkg.path(),
                                   "--temp-folder", temp()},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, Not(HasSubstr(kSuccess)));
    if (!c.err.empty()) {
      EXPECT_THAT(r.err, HasSubstr(c.err + "\n"));
    }
  }

  // A record whose archive name differs from --temp-file.
  testsupport::WriteFile(temp() + "/result.json",
                         R"({"UEScanner":{"EntryPointPath":"/x/Game.sh","OSType":"Linux"},)"
                         R"("DestinationFolder":")" + temp() + R"(","DestinationFile":"old.tar.gz"})");
  auto r = Run({"create", "--tag", tag, "--skip-building", "--temp-folder", temp(), "--temp-file", "new.tar.gz"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("result.json in target folder does not match destination file.\n\tExpected: "
                               "new.tar.gz\n\tFound: old.tar.gz\n"));
  testsupport::WriteFile(temp() + "/result.json", R"({"UEScanner":{},"DestinationFolder":")" + temp() + R"("})");
  r = Run({"create", "--tag", tag, "--skip-building", "--temp-folder", temp()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("error with previous build, remove the skip building flag and try again\n"));
}

}  // namespace
}  // namespace cmd
