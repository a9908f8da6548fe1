// The façade's options, and its reads against in-process registries and the
// public-registry stand-in.

#include <gtest/gtest.h>

#include "quarrystack/authn/keychain.h"
#include "quarrystack/facade/facade.h"
#include "quarrystack/name/name.h"
#include "quarrystack/remote/transport/error.h"
#include "testsupport/baseimages/baseimages.h"
#include "testsupport/common/common.h"
#include "testsupport/common/peers.h"
#include "testsupport/fakeregistry/fakeregistry.h"
#include "testsupport/httptest/tls.h"
#include "testsupport/publicregistry/publicregistry.h"
#include "testsupport/registry/registry.h"

namespace quarrystack::facade {
namespace {

namespace baseimages = testsupport::baseimages;
namespace publicregistry = testsupport::publicregistry;
using testsupport::fakeregistry::FakeRegistry;
using testsupport::fakeregistry::PutImage;
using testsupport::fakeregistry::ServedImage;

const image::Platform kLinux{.architecture = "amd64", .os = "linux"};
const image::Platform kWindows{.architecture = "amd64", .os = "windows"};

// What one remote option does to a fresh remote record.
remote::Options Applied(const remote::Option& option) {
  auto o = remote::ApplyOptions({option});
  EXPECT_TRUE(o) << o.error().Message();
  return o ? *o : remote::Options{};
}

// Keeps the default keychain away from the user's own credentials: the
// home, client configuration and runtime folders are empty temporary ones.
class CredentialFolders {
 public:
  CredentialFolders() {
    env_.Set("HOME", home_.path()).Set("DOCKER_CONFIG", home_.Join(".docker")).Set("XDG_RUNTIME_DIR", home_.path());
  }
  testsupport::ScopedEnv& env() { return env_; }

 private:
  testsupport::TempDir home_;
  testsupport::ScopedEnv env_;
};

TEST(FacadeOptionsTest, DefaultsAndPlatform) {
  const Options plain = MakeOptions({});
  EXPECT_EQ(plain.keychain, authn::DefaultKeychain());
  ASSERT_EQ(plain.remote.size(), 1u);
  EXPECT_EQ(Applied(plain.remote[0]).keychain, authn::DefaultKeychain());
  EXPECT_FALSE(plain.name.insecure);
  EXPECT_FALSE(plain.platform);
  EXPECT_EQ(plain.transport, nullptr);

  const Options absent = MakeOptions({WithPlatform(std::nullopt)});
  EXPECT_EQ(absent.remote.size(), 1u);
  EXPECT_FALSE(absent.platform);

  // As Pull of the Linux base image is called: no reference options, and the
  // keychain, then the platform.
  const Options for_linux = MakeOptions({WithPlatform(kLinux)});
  EXPECT_EQ(for_linux.platform, kLinux);
  EXPECT_EQ(for_linux.name.insecure, name::Options{}.insecure);
  EXPECT_EQ(for_linux.name.default_registry, name::Options{}.default_registry);
  ASSERT_EQ(for_linux.remote.size(), 2u);
  EXPECT_EQ(Applied(for_linux.remote[0]).keychain, authn::DefaultKeychain());
  EXPECT_EQ(Applied(for_linux.remote[1]).platform, kLinux);
  EXPECT_EQ(Applied(for_linux.remote[1]).keychain, nullptr);
}

TEST(FacadeOptionsTest, InsecureCopiesTheDefaultTransportOnceUnlessOneIsChosen) {
  const Options twice = MakeOptions({Insecure(), Insecure()});
  EXPECT_TRUE(twice.name.insecure);
  EXPECT_TRUE(twice.insecure);
  ASSERT_EQ(twice.remote.size(), 2u);
  ASSERT_NE(twice.transport, nullptr);
  EXPECT_NE(twice.transport, platform::http::DefaultTransport());
  EXPECT_EQ(Applied(twice.remote[1]).transport, twice.transport);

  const platform::http::TransportPtr chosen = platform::http::NewTransport();
  for (bool insecure_first : {true, false}) {
    SCOPED_TRACE(insecure_first);
    const Options o = MakeOptions(insecure_first ? std::vector<Option>{Insecure(), WithTransport(chosen)}
                                                 : std::vector<Option>{WithTransport(chosen), Insecure()});
    EXPECT_EQ(o.transport, chosen);
    ASSERT_EQ(o.remote.size(), 2u);
    EXPECT_EQ(Applied(o.remote[1]).transport, chosen);
  }
}

TEST(FacadeTest, ErrorsNameTheReference) {
  CredentialFolders folders;
  auto bad = Pull("App");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parsing reference \"App\": could not parse reference: App");
  EXPECT_TRUE(name::IsBadName(bad.error()));
  EXPECT_EQ(Config("App").error().Message(), bad.error().Message());

  auto reg = FakeRegistry::Start();
  const std::string ref = reg->host() + "/team/app:v1";
  const std::string unknown =
      "GET http://" + reg->host() + "/v2/team/app/manifests/v1: MANIFEST_UNKNOWN: manifest unknown";
  auto pulled = Pull(ref);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().Message(), unknown);
  auto config = Config(ref);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Message(), "reading image \"" + ref + "\": " + unknown);
  const auto* registry_error = platform::As<quarrystack::remote::transport::RegistryError>(config.error());
  ASSERT_NE(registry_error, nullptr);
  EXPECT_EQ(registry_error->status_code(), 404);

  const ServedImage served = PutImage(*reg, "team/app", "v1");
  auto got = Config(ref);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, served.config);
}

TEST(FacadeTest, InsecureAcceptsAnUnverifiedCertificate) {
  CredentialFolders folders;
  auto ca = testsupport::httptest::TestCa::Create();
  ASSERT_TRUE(ca) << ca.error().Message();
  auto cert = (*ca)->Issue({"localhost"});
  ASSERT_TRUE(cert) << cert.error().Message();
  auto reg = FakeRegistry::StartTls(cert->cert_file, cert->key_file);
  const ServedImage served = PutImage(*reg, "team/app", "v1");
  const std::string ref = reg->host() + "/team/app:v1";

  EXPECT_FALSE(Config(ref)) << "the test CA is not trusted";
  auto got = Config(ref, {Insecure()});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, served.config);
}

// Pulls the multi-platform base image for each platform and gives the
// digests of the children chosen.
std::vector<std::string> PulledChildren() {
  std::vector<std::string> out;
  for (const std::optional<image::Platform>& p : {std::optional<image::Platform>(), std::optional(kWindows)}) {
    auto img = Pull("vantorel/quorvane-base:multi", {WithPlatform(p)});
    EXPECT_TRUE(img) << img.error().Message();
    out.push_back(img ? (*img)->Digest()->String() : "");
  }
  return out;
}

TEST(FacadePeerTest, PullChoosesTheChildOfThePublicMultiPlatformImage) {
  PW_SKIP_WITHOUT_LINUX_PEERS();
  CredentialFolders folders;
  auto built = baseimages::Build();
  ASSERT_TRUE(built) << built.error().Message();
  // Without authentication here; the lookup of the project directory reads
  // it with bearer tokens.
  auto pub = publicregistry::PublicRegistry::Start();
  ASSERT_TRUE(pub) << pub.error().Message();
  (*pub)->ApplyTo(folders.env());

  EXPECT_EQ(PulledChildren(), (std::vector<std::string>{built->linux_manifest, built->windows_manifest}));
}

TEST(FacadePeerTest, PullThroughAMirrorSkipsMirrorsThatCannotServe) {
  PW_SKIP_WITHOUT_LINUX_PEERS();
  CredentialFolders folders;
  auto built = baseimages::Build();
  ASSERT_TRUE(built) << built.error().Message();
  auto mirror = publicregistry::StartMirror();
  ASSERT_TRUE(mirror) << mirror.error().Message();
  auto empty = testsupport::registry::Registry::Start();
  ASSERT_TRUE(empty) << empty.error().Message();
  auto closed = testsupport::FreeLoopbackPort();
  ASSERT_TRUE(closed) << closed.error().Message();

  // No proxy: the public registry itself is out of reach.
  folders.env().ClearProxies().Set(
      "PODWRIGHT_REGISTRY_MIRROR",
      "127.0.0.1:" + std::to_string(*closed) + "," + (*empty)->host() + "," + (*mirror)->host());
  EXPECT_EQ(PulledChildren(), (std::vector<std::string>{built->linux_manifest, built->windows_manifest}));
}

}  // namespace
}  // namespace quarrystack::facade
