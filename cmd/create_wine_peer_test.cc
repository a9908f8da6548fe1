// podwright.exe create, end to end under wine: the Windows build of the
// program, run by wine on this Linux host, pushes to docker-registry on
// loopback (wine programs reach the host's loopback), with the base images
// served by a local mirror of the public registry; skopeo reads the pushed
// image back. The image must have the entry point and layer shape that the
// Linux build gives (see create_test.cc).
//
// Runs only when PODWRIGHT_WINDOWS_BINARY names podwright.exe (as
// scripts/test-windows.sh sets it, with WINEPREFIX and the other wine
// variables); skips otherwise.
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/env.h"
#include "platform/path/path.h"
#include "testsupport/baseimages/baseimages.h"
#include "testsupport/common/common.h"
#include "testsupport/common/peers.h"
#include "testsupport/packages/packages.h"
#include "testsupport/registry/registry.h"
#include "testsupport/tarcheck/tarcheck.h"

namespace cmd {
namespace {

namespace baseimages = testsupport::baseimages;
using nlohmann::json;
using testsupport::TempDir;
using ::testing::HasSubstr;

// The DOS name wine gives a Unix path: drive Z: is the root.
std::string Dos(const std::string& unix_path) { return "Z:" + platform::path::Windows().FromSlash(unix_path); }

// The folder holding `name` on PATH, or "".
std::string FindOnPath(const std::string& name) {
  const std::string path = platform::Getenv("PATH").value_or("/usr/bin:/bin");
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = path.substr(start, end - start) + "/" + name;
    if (!candidate.starts_with("/") || !testsupport::Exists(candidate)) {
      start = end + 1;
      continue;
    }
    return candidate;
  }
  return "";
}

TEST(CreateUnderWineTest, LinuxPackageToALoopbackRegistry) {
  const std::string exe = platform::Getenv("PODWRIGHT_WINDOWS_BINARY").value_or("");
  if (exe.empty()) GTEST_SKIP() << "PODWRIGHT_WINDOWS_BINARY is not set (scripts/test-windows.sh sets it)";
  const std::string wine = FindOnPath("wine");
  ASSERT_FALSE(wine.empty()) << "wine is not installed";

  auto registry = testsupport::registry::Registry::Start();
  ASSERT_TRUE(registry) << registry.error().Message();
  ASSERT_TRUE(baseimages::Push(**registry));
  const std::string host = (*registry)->host();

  TempDir pkg, work;
  testsupport::MakeLinuxPackage(pkg.path());
  const std::string tag = host + "/team/game:wine";
  // wine takes the rest of the environment over, proxies aside; USERPROFILE
  // is its own (the prefix's), so the configuration goes to DOCKER_CONFIG.
  std::vector<std::string> env = {"DOCKER_CONFIG=" + Dos(work.Join("docker")), "PODWRIGHT_REGISTRY_MIRROR=" + host};
  for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    env.push_back(std::string(proxy) + "=");
  }
  auto r = testsupport::Run({wine, exe, "create", "--package", Dos(pkg.path()), "--tag", tag, "--temp-folder",
                             Dos(work.Join("temp"))},
                            {.cwd = work.path(), .env = env});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Pulling base container: vantorel/quorvane-base:linux\n"));
  EXPECT_THAT(r.err, HasSubstr("Setting the entry point to in the container to "
                               "[/usr/bin/entrypoint.sh /opt/project/Game.sh]\n"));
  EXPECT_TRUE(r.err.ends_with("successfully pushed the container\n")) << r.err;

  json config = testsupport::SkopeoJson({"inspect", "--tls-verify=false", "--config", "docker://" + tag});
  EXPECT_EQ(config["config"]["Entrypoint"], (std::vector<std::string>{"/usr/bin/entrypoint.sh", "/opt/project/Game.sh"}));
  EXPECT_EQ(config["os"], "linux");
  json base = testsupport::SkopeoJson({"inspect", "--tls-verify=false", "--config", "docker://" + host + "/vantorel/quorvane-base:linux"});
  EXPECT_EQ(config["rootfs"]["diff_ids"].size(), base["rootfs"]["diff_ids"].size() + 1);

  // The project layer, copied out by skopeo (which checks every digest).
  TempDir oci;
  auto copied = testsupport::RunProgram(
      {testsupport::kSkopeo, "copy", "-q", "--src-tls-verify=false", "docker://" + tag, "oci:" + oci.path() + ":x"});
  ASSERT_TRUE(copied) << copied.error().Message();
  json index = json::parse(testsupport::ReadFile(oci.Join("index.json")), nullptr, false);
  auto blob = [&](const std::string& digest) { return oci.Join("blobs/sha256/" + digest.substr(7)); };
  json manifest = json::parse(testsupport::ReadFile(blob(index["manifests"][0]["digest"])), nullptr, false);
  ASSERT_EQ(manifest["layers"].size(), 3u);
  std::string err;
  json layer = testsupport::tarcheck::List(blob(manifest["layers"].back()["digest"]), &err);
  ASSERT_TRUE(layer.is_array()) << err;
  std::map<std::string, json> entries;
  for (const auto& e : layer) entries[e["name"]] = e;
  ASSERT_TRUE(entries.contains("/opt/project/Game.sh")) << layer.dump();
  EXPECT_EQ(entries["/opt/project/Game.sh"]["mode"], 0777);
  EXPECT_EQ(entries["/opt/project/Game.sh"]["uid"], 1000);
  EXPECT_EQ(entries["/opt/project/Game.sh"]["gid"], 1000);
  EXPECT_TRUE(entries.contains("/opt/project/Game/Binaries/Linux/Game"));
  // Every name as the Linux build writes it: slashes only.
  for (const auto& [name, e] : entries) EXPECT_EQ(name.find('\\'), std::string::npos) << name;
}

}  // namespace
}  // namespace cmd
