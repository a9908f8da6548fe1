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

// kWindows differs from the client's default platform, so a test can tell that the setting was
// passed on.
const image::Platform kLinux{.architecture = "amd64", .os = "linux"};
const image::Platform kWindows{.architecture = "amd64", .os = "windows"};

// The registry client's record that the settings translate into.
remote::Options Applied(const Settings& settings) {
  // ApplyOptions folds the option list into the client's record. On failure the test records the
  // error and goes on with an empty record.
  auto o = remote::ApplyOptions(RemoteOptions(settings));
  EXPECT_TRUE(o) << o.error().Message();
  return o ? *o : remote::Options{};
}

// Keeps the default keychain away from the user's own credentials: the
// home, client configuration and runtime folders are empty temporary ones.
class CredentialFolders {
 public:
  // All three variables point at one empty temporary folder, so credential lookups find nothing.
  // env_ is declared after home_, so it is destroyed first and the variables are restored before
  // the folder goes away.
  CredentialFolders() {
    env_.Set("HOME", home_.path()).Set("DOCKER_CONFIG", home_.Join(".docker")).Set("XDG_RUNTIME_DIR", home_.path());
  }
  testsupport::ScopedEnv& env() { return env_; }

 private:
  testsupport::TempDir home_;
  testsupport::ScopedEnv env_;
};

TEST(FacadeSettingsTest, DefaultsAreTheClientsWithTheDefaultKeychain) {
  const remote::Options defaults = *remote::ApplyOptions({});
  const remote::Options o = Applied({});
  // The keychain is the one option the façade always sets, so it is compared with DefaultKeychain
  // rather than with the bare defaults.
  EXPECT_EQ(o.keychain, authn::DefaultKeychain());
  EXPECT_EQ(o.platform, defaults.platform);
  EXPECT_EQ(o.transport, defaults.transport);
  EXPECT_EQ(o.context, defaults.context);
  EXPECT_EQ(o.retry_backoff.duration, defaults.retry_backoff.duration);
  EXPECT_EQ(o.updates, nullptr);
  EXPECT_FALSE(o.blob_report);
  EXPECT_FALSE(NameOptions({}).insecure);
  EXPECT_EQ(NameOptions({}).default_registry, name::Options{}.default_registry);
}

TEST(FacadeSettingsTest, EachSettingReachesTheClient) {
  const platform::http::TransportPtr chosen = platform::http::NewTransport();
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  remote::transport::Backoff backoff = remote::Options().retry_backoff;
  backoff.duration = std::chrono::milliseconds(50);
  int reported = 0;
  // Sets every field except insecure, progress and keychain, each to a value that can be told
  // apart from the default.
  const Settings settings{.platform = kWindows,
                          .transport = chosen,
                          .context = ctx,
                          .retry_backoff = backoff,
                          .blob_report = [&reported](const image::Hash&, remote::BlobOutcome) { ++reported; }};
  const remote::Options o = Applied(settings);
  EXPECT_EQ(o.platform, kWindows);
  EXPECT_EQ(o.transport, chosen);
  EXPECT_EQ(o.context, ctx);
  EXPECT_EQ(o.retry_backoff.duration, std::chrono::milliseconds(50));
  ASSERT_TRUE(o.blob_report);
  // Calling the stored report proves it is the callback from the settings.
  o.blob_report(image::Hash{}, remote::BlobOutcome::kPushed);
  EXPECT_EQ(reported, 1);
  // Cancels the context made above once the checks are done.
  cancel(platform::Error());
}

TEST(FacadeSettingsTest, InsecureCopiesTheDefaultTransportUnlessOneIsChosen) {
  EXPECT_TRUE(NameOptions({.insecure = true}).insecure);
  const remote::Options copied = Applied({.insecure = true});
  ASSERT_NE(copied.transport, nullptr);
  // A new transport rather than the shared default, so accepting any certificate stays within
  // calls made with insecure.
  EXPECT_NE(copied.transport, platform::http::DefaultTransport());

  const platform::http::TransportPtr chosen = platform::http::NewTransport();
  EXPECT_EQ(Applied({.insecure = true, .transport = chosen}).transport, chosen);
}

TEST(FacadeTest, ErrorsNameTheReference) {
  CredentialFolders folders;
  auto bad = Pull("App");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parsing reference \"App\": could not parse reference: App");
  EXPECT_TRUE(name::IsBadName(bad.error()));
  // Config fails at the same Parse step, so its message is the very same, with no "reading image"
  // prefix.
  EXPECT_EQ(Config("App").error().Message(), bad.error().Message());

  auto reg = FakeRegistry::Start();
  const std::string ref = reg->host() + "/team/app:v1";
  const std::string unknown =
      "GET http://" + reg->host() + "/v2/team/app/manifests/v1: MANIFEST_UNKNOWN: manifest unknown";
  auto pulled = Pull(ref);
  ASSERT_FALSE(pulled);
  // Pull returns the client's error without a prefix, while Config, going through GetImage, puts
  // the quoted reference in front of it.
  EXPECT_EQ(pulled.error().Message(), unknown);
  auto config = Config(ref);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Message(), "reading image \"" + ref + "\": " + unknown);
  // Under the prefix, the error still carries the registry error as its cause, with status 404.
  const auto* registry_error = platform::As<quarrystack::remote::transport::RegistryError>(config.error());
  ASSERT_NE(registry_error, nullptr);
  EXPECT_EQ(registry_error->status_code(), 404);

  // Once the image is stored, the same reference succeeds and Config returns the stored
  // configuration bytes unchanged.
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

  // Without insecure, a certificate issued by the untrusted test CA is refused.
  EXPECT_FALSE(Config(ref)) << "the test CA is not trusted";
  auto got = Config(ref, {.insecure = true});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, served.config);
}

// Pulls the multi-platform base image for each platform and gives the
// digests of the children chosen.
std::vector<std::string> PulledChildren() {
  std::vector<std::string> out;
  // The unset platform takes the client's default, linux/amd64, so the two pulls must give the
  // linux child and then the windows child.
  for (const std::optional<image::Platform>& p : {std::optional<image::Platform>(), std::optional(kWindows)}) {
    auto img = Pull("vantorel/quorvane-base:multi", {.platform = p});
    EXPECT_TRUE(img) << img.error().Message();
    // A failed pull adds an empty string, so the result still holds one entry per platform, in
    // order.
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
  // A free loopback port where nothing listens, so connecting to it fails.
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
