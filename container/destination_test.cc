// The project directory, as the default base image's configuration decides
// it: from in-process registries standing in as mirrors for exact cases, and
// from the public-registry stand-in and a docker-registry mirror.

#include "container/destination.h"

#include <gtest/gtest.h>

#include "platform/io.h"
#include "quarrystack/image/config_file.h"
#include "testsupport/common/common.h"
#include "testsupport/fakeregistry/fakeregistry.h"
#include "testsupport/publicregistry/publicregistry.h"
#include "testsupport/registry/registry.h"

namespace container {
namespace {

using testsupport::fakeregistry::FakeRegistry;
using testsupport::fakeregistry::PutImage;

// An environment in which the default keychain finds nothing of the user's
// and no proxy is set.
class TestEnv {
 public:
  // HOME, DOCKER_CONFIG and XDG_RUNTIME_DIR point at a fresh temporary directory and proxies are
  // cleared, so the keychain finds no credentials of the user. The mirror variable is unset until
  // a test sets it.
  TestEnv() {
    env_.ClearProxies()
        .Set("HOME", home_.path())
        .Set("DOCKER_CONFIG", home_.Join(".docker"))
        .Set("XDG_RUNTIME_DIR", home_.path())
        .Unset("PODWRIGHT_REGISTRY_MIRROR");
  }
  testsupport::ScopedEnv& env() { return env_; }

 private:
  testsupport::TempDir home_;
  testsupport::ScopedEnv env_;
};

// Folds success and failure into one string, so each case compares either a directory or an error
// message.
std::string Answer(const platform::Result<std::string>& r) { return r ? *r : r.error().Message(); }

TEST(DestinationTest, TheBaseImageDeclarationDecides) {
  TestEnv t;
  auto reg = FakeRegistry::Start();
  // The mirror variable sends the façade's requests to the in-process registry.
  t.env().Set("PODWRIGHT_REGISTRY_MIRROR", reg->host());
  const std::string bad_json = "{\"os\":";
  // The expected message is taken from the decoder itself, so the case holds whatever text the
  // decoder gives for truncated JSON.
  const std::string decode_error =
      quarrystack::image::ParseConfigFile(*platform::io::BytesReader::View(bad_json)).error().Message();
  struct Case {
    const char* name;
    std::string os_type;
    std::string config;  // of the base image the OSType names
    std::string want;
  };
  // The declared os decides, not the OSType: a Linux base declaring windows gives "/UE". A missing
  // os leaves nothing after the colon, and "Windows" fails because the match is case-sensitive.
  const std::vector<Case> cases = {
      {"linux", "Linux", R"({"architecture":"amd64","os":"linux"})", "/opt/project"},
      {"windows", "Win64", R"({"architecture":"amd64","os":"windows"})", "/UE"},
      {"a Linux base declaring windows", "Linux", R"({"architecture":"amd64","os":"windows"})", "/UE"},
      {"no os", "Linux", R"({"architecture":"amd64"})", "unhandled container OS: "},
      {"another case", "Win64", R"({"architecture":"amd64","os":"Windows"})", "unhandled container OS: Windows"},
      {"empty", "Linux", "", "config data from container is empty"},
      {"not JSON", "Linux", bad_json, decode_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the tag its OSType's default reference names, linux for Linux and
    // windows otherwise, before asking. Since ProjectDirFor asks the registry on every call, each
    // case sees its own configuration.
    PutImage(*reg, "vantorel/quorvane-base", c.os_type == "Linux" ? "linux" : "windows", {.raw_config = c.config});
    EXPECT_EQ(Answer(ProjectDirFor(c.os_type)), c.want);
  }
}

TEST(DestinationTest, AnUnknownOsTypeAsksNoRegistry) {
  TestEnv t;
  auto reg = FakeRegistry::Start();
  t.env().Set("PODWRIGHT_REGISTRY_MIRROR", reg->host());
  EXPECT_EQ(Answer(ProjectDirFor("")), "unhandled container OS: ");
  EXPECT_EQ(Answer(ProjectDirFor("linux")), "unhandled container OS: linux");
  // No request at all shows that the OSType check runs before the façade is called.
  EXPECT_TRUE(reg->Requests().empty());
}

TEST(DestinationPeerTest, FromThePublicRegistry) {
  TestEnv t;
  auto pub = testsupport::publicregistry::PublicRegistry::Start({.token_auth = true});
  ASSERT_TRUE(pub) << pub.error().Message();
  (*pub)->ApplyTo(t.env());
  EXPECT_EQ(Answer(ProjectDirFor("Linux")), "/opt/project");
  EXPECT_EQ(Answer(ProjectDirFor("Win64")), "/UE");

  // Anonymous pull: tokens for pulling the repository, asked without credentials.
  const auto tokens = (*pub)->token_service()->Requests();
  ASSERT_FALSE(tokens.empty());
  // Every token request came without credentials, succeeded, and asked only for pull on the base
  // repository.
  for (const auto& r : tokens) {
    EXPECT_FALSE(r.basic_auth);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.scopes, std::vector<std::string>{"repository:vantorel/quorvane-base:pull"});
  }
}

TEST(DestinationPeerTest, ThroughAMirror) {
  TestEnv t;
  auto mirror = testsupport::publicregistry::StartMirror();
  ASSERT_TRUE(mirror) << mirror.error().Message();
  auto empty = testsupport::registry::Registry::Start();
  ASSERT_TRUE(empty) << empty.error().Message();
  // The first mirror is empty and the second holds the images, so both answers show the lookup
  // going on to the next mirror.
  t.env().Set("PODWRIGHT_REGISTRY_MIRROR", (*empty)->host() + "," + (*mirror)->host());
  EXPECT_EQ(Answer(ProjectDirFor("Linux")), "/opt/project");
  EXPECT_EQ(Answer(ProjectDirFor("Win64")), "/UE");
}

}  // namespace
}  // namespace container
