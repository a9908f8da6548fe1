/*
 * Checks the base-image fixture end to end: builds the layout, pushes it to a fresh registry
 * fixture, and reads back what the registry serves with skopeo and GNU tar. The tests confirm that
 * Build reuses its result, that each image keeps its configuration and layer count, and that the
 * entry point is executable in the first Linux layer. They also check the multi index in both OCI
 * and Docker media types, and the error text when no registry listens on the port.
 */
#include "testsupport/baseimages/baseimages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testsupport/common/common.h"
#include "testsupport/registry/registry.h"

namespace testsupport::baseimages {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// skopeo's answer for docker://host/<kRepository>:tag, parsed.
nlohmann::json Inspect(const registry::Registry& reg, std::string_view tag, const std::string& what) {
  // what selects the view, such as --config, and is passed straight to skopeo.
  auto out = RunProgram({"/usr/bin/skopeo", "inspect", what, "--tls-verify=false",
                         fmt::format("docker://{}/{}:{}", reg.host(), kRepository, tag)});
  // A failure is recorded and a null JSON returned, so the caller's comparisons fail instead of
  // the test stopping here.
  if (!out) {
    ADD_FAILURE() << out.error().Message();
    return nlohmann::json();
  }
  return nlohmann::json::parse(*out);
}

TEST(BaseImagesTest, BuildsOnceAndPushesEveryTag) {
  auto first = Build();
  ASSERT_TRUE(first) << first.error().Message();
  auto again = Build();
  ASSERT_TRUE(again) << again.error().Message();
  // The same folder and index digest show that the second call reused the cached build.
  EXPECT_EQ(again->layout, first->layout);
  EXPECT_EQ(again->index, first->index);

  auto reg = registry::Registry::Start();
  ASSERT_TRUE(reg) << reg.error().Message();
  auto pushed = Push(**reg);
  ASSERT_TRUE(pushed) << pushed.error().Message();

  // Linux: the configuration a later build must keep, and two layers.
  nlohmann::json linux_config = Inspect(**reg, kLinuxTag, "--config");
  EXPECT_EQ(linux_config["os"], "linux");
  EXPECT_EQ(linux_config["architecture"], "amd64");
  EXPECT_THAT(linux_config["config"]["Entrypoint"].get<std::vector<std::string>>(), ElementsAreArray(kLinuxEntrypoint));
  EXPECT_THAT(linux_config["config"]["Cmd"].get<std::vector<std::string>>(), ElementsAreArray(kLinuxCmd));
  EXPECT_THAT(linux_config["config"]["Env"].get<std::vector<std::string>>(), ElementsAreArray(kLinuxEnv));
  EXPECT_EQ(linux_config["config"]["WorkingDir"], kLinuxWorkingDir);
  // Two diff_ids, one for each AddLayer call in the Linux build.
  EXPECT_EQ(linux_config["rootfs"]["diff_ids"].size(), 2u);

  // Windows: the os.version that umoci cannot set.
  nlohmann::json windows_config = Inspect(**reg, kWindowsTag, "--config");
  EXPECT_EQ(windows_config["os"], "windows");
  EXPECT_EQ(windows_config["architecture"], "amd64");
  EXPECT_EQ(windows_config["os.version"], kWindowsOsVersion);
  EXPECT_EQ(windows_config["config"]["WorkingDir"], kWindowsWorkingDir);
  // One diff_id, from the single AddLayer call for the Windows image.
  EXPECT_EQ(windows_config["rootfs"]["diff_ids"].size(), 1u);

  // The OCI form keeps the built digests.
  auto digest = RunProgram({"/usr/bin/skopeo", "inspect", "--format", "{{.Digest}}", "--tls-verify=false",
                            fmt::format("docker://{}/{}:{}", (*reg)->host(), kRepository, kLinuxTag)});
  ASSERT_TRUE(digest) << digest.error().Message();
  // skopeo prints the digest followed by a newline; an equal digest shows the OCI push kept the
  // manifest bytes unchanged.
  EXPECT_EQ(*digest, first->linux_manifest + "\n");
}

// The entry point script arrives as an executable file in the first layer,
// read back by GNU tar from what the registry serves.
TEST(BaseImagesTest, LinuxLayerHoldsExecutableEntrypoint) {
  auto reg = registry::Registry::Start();
  ASSERT_TRUE(reg) << reg.error().Message();
  // Only the Linux tag is pushed, since only its layers are checked.
  ASSERT_TRUE(Push(**reg, {.tags = {std::string(kLinuxTag)}}));
  TempDir out;
  auto copied =
      RunProgram({"/usr/bin/skopeo", "copy", "--quiet", "--src-tls-verify=false",
                  fmt::format("docker://{}/{}:{}", (*reg)->host(), kRepository, kLinuxTag), "dir:" + out.path()});
  ASSERT_TRUE(copied) << copied.error().Message();
  nlohmann::json manifest = nlohmann::json::parse(ReadFile(out.Join("manifest.json")));
  ASSERT_EQ(manifest["layers"].size(), 2u);
  std::vector<std::string> listings;
  for (const auto& layer : manifest["layers"]) {
    std::string blob = out.Join(layer["digest"].get<std::string>().substr(7));
    auto listing = RunProgram({"/usr/bin/tar", "-tvzf", blob});
    ASSERT_TRUE(listing) << listing.error().Message();
    listings.push_back(*listing);
  }
  // The permissions come from the mode 0755 that AddLayer gave the script, with owner and group 0.
  EXPECT_THAT(listings[0], HasSubstr("-rwxr-xr-x 0/0"));
  // tar lists member names without the leading slash, hence substr(1).
  EXPECT_THAT(listings[0], HasSubstr(std::string(kEntrypointPath.substr(1))));
  EXPECT_THAT(listings[1], HasSubstr(std::string(kReleasePath.substr(1))));
}

TEST(BaseImagesTest, MultiPlatformIndexInBothFormats) {
  struct Case {
    Format format;
    std::string index_type;
    std::string child_type;
  };
  const Case cases[] = {
      {Format::kOci, "application/vnd.oci.image.index.v1+json", "application/vnd.oci.image.manifest.v1+json"},
      {Format::kDocker, "application/vnd.docker.distribution.manifest.list.v2+json",
       "application/vnd.docker.distribution.manifest.v2+json"},
  };
  auto reg = registry::Registry::Start();
  ASSERT_TRUE(reg) << reg.error().Message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index_type);
    // Each format is pushed to its own repository on the one registry, so the two multi tags stay
    // apart.
    const std::string repository = c.format == Format::kOci ? "oci/base" : "docker/base";
    auto pushed = Push(**reg, {.repository = repository, .format = c.format, .tags = {std::string(kMultiTag)}});
    ASSERT_TRUE(pushed) << pushed.error().Message();
    auto raw = RunProgram({"/usr/bin/skopeo", "inspect", "--raw", "--tls-verify=false",
                           fmt::format("docker://{}/{}:{}", (*reg)->host(), repository, kMultiTag)});
    ASSERT_TRUE(raw) << raw.error().Message();
    nlohmann::json index = nlohmann::json::parse(*raw);
    EXPECT_EQ(index["mediaType"], c.index_type);
    ASSERT_EQ(index["manifests"].size(), 2u);
    EXPECT_EQ(index["manifests"][0]["mediaType"], c.child_type);
    // The Linux child has no os.version, since AddIndex copies it only when the config has one.
    EXPECT_EQ(index["manifests"][0]["platform"], nlohmann::json({{"architecture", "amd64"}, {"os", "linux"}}));
    EXPECT_EQ(index["manifests"][1]["platform"],
              nlohmann::json({{"architecture", "amd64"}, {"os", "windows"}, {"os.version", kWindowsOsVersion}}));
    // The children were copied along: each resolves by platform.
    auto windows =
        RunProgram({"/usr/bin/skopeo", "--override-os", "windows", "inspect", "--config", "--tls-verify=false",
                    fmt::format("docker://{}/{}:{}", (*reg)->host(), repository, kMultiTag)});
    ASSERT_TRUE(windows) << windows.error().Message();
    EXPECT_EQ(nlohmann::json::parse(*windows)["os.version"], kWindowsOsVersion);
  }
}

TEST(BaseImagesTest, PushToNothingFails) {
  // A free loopback port with nothing listening, so skopeo cannot connect and Push returns its
  // wrapped message naming repository, tag and host.
  auto port = FreeLoopbackPort();
  ASSERT_TRUE(port);
  auto pushed = Push(fmt::format("127.0.0.1:{}", *port), {.tags = {std::string(kLinuxTag)}});
  ASSERT_FALSE(pushed);
  EXPECT_THAT(pushed.error().Message(), HasSubstr("pushing vantorel/quorvane-base:linux to 127.0.0.1:"));
}

}  // namespace
}  // namespace testsupport::baseimages
