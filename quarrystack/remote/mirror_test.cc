// Reads of the public registry through registry mirrors.

#include <gtest/gtest.h>

#include "quarrystack/remote/internal/mirror.h"
#include "quarrystack/remote/mountable.h"
#include "quarrystack/remote/remote.h"
#include "testsupport/common/common.h"
#include "testsupport/fakeregistry/fakeregistry.h"

namespace quarrystack::remote {
namespace {

using testsupport::fakeregistry::FakeRegistry;
using testsupport::fakeregistry::PutImage;
using testsupport::fakeregistry::Response;
using testsupport::fakeregistry::ServedImage;

// Returns a getenv that answers only the mirror variable, with `value` (nullopt meaning unset),
// and reports every other name as unset, so the process environment never reaches these tests.
platform::GetenvFunc MirrorEnv(std::optional<std::string> value) {
  return [value = std::move(value)](std::string_view name) -> std::optional<std::string> {
    if (name == internal::kMirrorVariable) return value;
    return std::nullopt;
  };
}

// The text must parse as a reference, because the parse result is dereferenced without a check.
name::ReferencePtr MirrorRef(const std::string& text) { return *name::ParseReference(text); }

TEST(MirrorTest, MirrorReferences) {
  const std::string hex(64, 'b');
  struct Case {
    const char* name;
    std::string ref;
    std::optional<std::string> variable;
    std::vector<std::string> want;  // the references' names, or the error
  };
  const std::vector<Case> cases = {
      {"unset", "ubuntu", std::nullopt, {}},
      {"empty", "ubuntu", "", {}},
      {"not the public registry", "reg.example/team/app:v1", "127.0.0.1:5000", {}},
      {"library prefix, default tag",
       "ubuntu",
       " 127.0.0.1:5000 ,, mirror.example ",
       {"127.0.0.1:5000/library/ubuntu:latest", "mirror.example/library/ubuntu:latest"}},
      {"alias host, digest", "docker.io/team/app@sha256:" + hex, "localhost", {"localhost/team/app@sha256:" + hex}},
      {"not a registry name", "team/app:v1", "https://mirror.example", {"error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = internal::MirrorReferences(*MirrorRef(c.ref), MirrorEnv(c.variable));
    std::vector<std::string> names;
    if (!got) {
      // The refusal names the mirror variable at the start of its message, so a user can tell
      // which setting was rejected.
      EXPECT_TRUE(got.error().Message().starts_with("PODWRIGHT_REGISTRY_MIRROR: ")) << got.error().Message();
      names.push_back("error");
    } else {
      for (const auto& r : *got) names.push_back(r->Name());
    }
    EXPECT_EQ(names, c.want);
  }
}

// Three mirrors are tried in list order: a port with no server started on it, a registry without
// the image, and a registry that holds it. Get must pass over the first two and read from the
// third.
TEST(MirrorTest, SkipsUnreachableAndLackingMirrors) {
  auto port = testsupport::FreeLoopbackPort();
  ASSERT_TRUE(port) << port.error().Message();
  auto lacking = FakeRegistry::Start();
  auto serving = FakeRegistry::Start();
  const ServedImage served = PutImage(*serving, "vantorel/quorvane-base", "linux");
  // The order of this list sets the order in which Get tries the mirrors.
  const std::string variable = "127.0.0.1:" + std::to_string(*port) + "," + lacking->host() + "," + serving->host();

  // Fixed credentials belong to the public registry: mirrors never see them.
  auto img = Image(*MirrorRef("vantorel/quorvane-base:linux"),
                   {WithGetenv(MirrorEnv(variable)), WithAuth(authn::FromConfig({.username = "u", .password = "p"}))});
  // The fixed credentials do not make the fetch fail, because Get drops `auth` for a mirror when
  // no keychain is set.
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(*(*img)->RawConfigFile(), served.config);
  // The lacking mirror was asked for the manifest exactly once before it was skipped.
  EXPECT_EQ(lacking->RequestsFor("/v2/vantorel/quorvane-base/manifests/linux").size(), 1u);
  // No request to the serving mirror carried an Authorization header.
  for (const auto& r : serving->Requests()) EXPECT_EQ(r.authorization, "") << r.path;

  // The image stands for the public one, so a push can mount its layers there.
  auto layers = (*img)->Layers();
  ASSERT_TRUE(layers) << layers.error().Message();
  // Get passed the original reference as the origin, so the mirror's layers come back as
  // MountableLayer.
  const auto* layer = dynamic_cast<MountableLayer*>((*layers)[0].get());
  ASSERT_NE(layer, nullptr);
  // The reference is the public registry's canonical name, not the mirror host's, so a push mounts
  // from the public registry.
  EXPECT_EQ(layer->reference().Name(), "index.docker.io/vantorel/quorvane-base:linux");
}

// A 403 is not a reason to skip a mirror. Get returns the mirror's error, prefixed with "registry
// mirror <host>", and never falls back to the public registry.
TEST(MirrorTest, OtherMirrorFailuresAreReported) {
  auto refusing = FakeRegistry::Start();
  refusing->Set("/v2/vantorel/quorvane-base/manifests/linux", Response{.status = 403, .body = "no"});
  auto got = Get(*MirrorRef("vantorel/quorvane-base:linux"), {WithGetenv(MirrorEnv(refusing->host()))});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "registry mirror " + refusing->host() + ": GET http://" + refusing->host() +
                                       "/v2/vantorel/quorvane-base/manifests/linux: unexpected status code 403 "
                                       "Forbidden: no");
}

}  // namespace
}  // namespace quarrystack::remote
