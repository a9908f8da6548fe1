// Push, and the road of Pull, Append and Push against docker-registry, read
// back with skopeo, an independent client.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quarrystack/facade/facade.h"
#include "quarrystack/image/media_type.h"
#include "quarrystack/name/name.h"
#include "testsupport/baseimages/baseimages.h"
#include "testsupport/common/common.h"
#include "testsupport/common/peers.h"
#include "testsupport/images/images.h"
#include "testsupport/registry/registry.h"
#include "testsupport/tarcheck/tarcheck.h"

namespace quarrystack::facade {
namespace {

namespace baseimages = testsupport::baseimages;

// Keeps the default keychain away from the user's own credentials.
class IsolatedCredentials {
 public:
  // All three variables point into one temporary directory, and each test creates an instance
  // before its first Push, so every lookup happens while they are set.
  IsolatedCredentials() {
    env_.Set("HOME", home_.path()).Set("DOCKER_CONFIG", home_.Join(".docker")).Set("XDG_RUNTIME_DIR", home_.path());
  }

 private:
  // This is declared before env_, so the directory exists before the variables name it and is
  // destroyed only after env_.
  testsupport::TempDir home_;
  testsupport::ScopedEnv env_;
};

TEST(PushTest, RefusesWhatCannotBePushed) {
  IsolatedCredentials folders;
  auto none = Push(nullptr, "localhost:5000/team/app:v1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "invalid argument: image");

  // The parser's message is wrapped with the "parsing reference" prefix, and name::IsBadName still
  // recognises the error through that wrap.
  auto bad = Push(testsupport::images::RandomImage(16, 1, 1), "App");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parsing reference \"App\": could not parse reference: App");
  EXPECT_TRUE(name::IsBadName(bad.error()));
}

TEST(PushPeerTest, AppendedImagesReadBackThroughSkopeo) {
  PW_SKIP_WITHOUT_LINUX_PEERS();
  IsolatedCredentials folders;
  auto reg = testsupport::registry::Registry::Start();
  ASSERT_TRUE(reg) << reg.error().Message();
  const std::string docker_repo = "docker/quorvane-base";
  // The base images are pushed twice. The defaults are pulled by the "oci" and "windows" cases,
  // and the Docker-format copy under docker_repo is pulled by the "docker" case.
  ASSERT_TRUE(baseimages::Push(**reg));
  ASSERT_TRUE(baseimages::Push(
      **reg, {.repository = docker_repo, .format = baseimages::Format::kDocker, .tags = {std::string(baseimages::kLinuxTag)}}));
  testsupport::TempDir dir;
  const std::string archive = dir.Join("project.tar");
  testsupport::WriteFile(archive, testsupport::images::TarWithFile("opt/project/Game.sh", "#!/bin/sh\n"));

  const image::Platform linux_amd64{.architecture = "amd64", .os = "linux"};
  const image::Platform windows_amd64{.architecture = "amd64", .os = "windows"};
  struct Case {
    const char* name;
    std::string base;  // repository:tag
    image::Platform platform;
    image::MediaType want_type;
    bool windows;
  };
  // want_type is the layer type AppendFrom should pick from each base's manifest type; the windows
  // case expects the Docker layer type.
  const std::vector<Case> cases = {
      {"oci", std::string(baseimages::kRepository) + ":linux", linux_amd64, image::kOCIGzipLayer, false},
      {"docker", docker_repo + ":linux", linux_amd64, image::kDockerGzipLayer, false},
      {"windows", std::string(baseimages::kRepository) + ":windows", windows_amd64, image::kDockerGzipLayer, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = Pull((*reg)->host() + "/" + c.base, {.platform = c.platform});
    ASSERT_TRUE(base) << base.error().Message();
    auto img = Append(*base, {archive});
    ASSERT_TRUE(img) << img.error().Message();
    // Each case pushes to a tag named after itself, so later cases do not overwrite what skopeo
    // reads for earlier ones.
    const std::string dest = (*reg)->host() + "/team/app:" + c.name;
    auto pushed = Push(*img, dest, {.platform = c.platform});
    ASSERT_TRUE(pushed) << pushed.error().Message();

    const std::string raw = testsupport::Skopeo({"inspect", "--raw", "--tls-verify=false", "docker://" + dest});
    // The registry must serve the exact manifest bytes the image holds, not a re-encoding of them.
    EXPECT_EQ(raw, *(*img)->RawManifest());
    // Parsing with exceptions off yields a discarded value on bad JSON, so the contains check
    // fails and prints raw instead of throwing.
    const nlohmann::json manifest = nlohmann::json::parse(raw, nullptr, false);
    ASSERT_TRUE(manifest.contains("layers")) << raw;
    EXPECT_EQ(manifest["layers"].back()["mediaType"], c.want_type);

    // skopeo checks every blob against its digest on the way.
    testsupport::TempDir layout;
    testsupport::Skopeo({"copy", "--quiet", "--src-tls-verify=false", "docker://" + dest, "oci:" + layout.path() + ":app"});
    const std::string last = manifest["layers"].back()["digest"];
    // substr(7) drops the seven-character "sha256:" prefix, leaving the hex name under which the
    // OCI layout stores the blob.
    const nlohmann::json entries = testsupport::tarcheck::List(layout.Join("blobs/sha256/" + last.substr(7)));
    ASSERT_TRUE(entries.is_array()) << entries.dump();
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e["name"]);
    if (!c.windows) {
      EXPECT_EQ(names, std::vector<std::string>{"opt/project/Game.sh"});
      continue;
    }
    // On a Windows base, the appended file sits under Files/ after the Files and Hives entries,
    // and its entry must carry the MSWINDOWS.rawsd PAX header.
    EXPECT_EQ(names, (std::vector<std::string>{"Files", "Hives", "Files/opt/project/Game.sh"}));
    EXPECT_TRUE(entries[2]["pax_headers"].contains("MSWINDOWS.rawsd")) << entries[2].dump();
  }
}

}  // namespace
}  // namespace quarrystack::facade
