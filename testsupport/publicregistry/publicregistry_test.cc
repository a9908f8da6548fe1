#include "testsupport/publicregistry/publicregistry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/http/http.h"

namespace testsupport::publicregistry {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Lists both single-image and index media types in each format, so the registry can answer the
// multi-platform tag as well as the single-platform ones.
constexpr char kAcceptManifests[] =
    "application/vnd.oci.image.manifest.v1+json,application/vnd.oci.image.index.v1+json,"
    "application/vnd.docker.distribution.manifest.v2+json,"
    "application/vnd.docker.distribution.manifest.list.v2+json";

// A status of 0 marks a request that never got an answer.
struct Reply {
  int status = 0;
  platform::http::Header header;
  std::string body;
};

// GET through the process-wide transport, which reads the proxy and CA
// settings from the environment.
Reply Get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  platform::http::Request req;
  auto parsed = platform::http::ParseUrl(url);
  // Failures are recorded with EXPECT rather than ASSERT because Get returns a value; callers then
  // see status 0 and an empty body.
  EXPECT_TRUE(parsed) << url;
  if (!parsed) return {};
  req.url = *parsed;
  for (const auto& [name, value] : headers) req.header.Set(name, value);
  auto resp = platform::http::Client(platform::http::DefaultTransport()).Do(std::move(req));
  EXPECT_TRUE(resp) << url << ": " << resp.error().Message();
  if (!resp) return {};
  Reply reply{(*resp)->status_code, (*resp)->header, ""};
  auto body = platform::io::ReadAll(*(*resp)->body);
  (*resp)->body->Close().IgnoreError();
  if (body) reply.body = std::move(*body);
  return reply;
}

std::string ManifestUrl(std::string_view tag) {
  return fmt::format("https://{}/v2/{}/manifests/{}", kRegistryHost, baseimages::kRepository, tag);
}

TEST(PublicRegistryTest, ServesBaseImagesAnonymouslyThroughTheProxy) {
  // Building the images yields the expected manifest digests, which are compared below with the
  // digest the registry reports.
  auto built = baseimages::Build();
  ASSERT_TRUE(built) << built.error().Message();
  auto pub = PublicRegistry::Start({.extra_hosts = {"registry-1.docker.io"}});
  ASSERT_TRUE(pub) << pub.error().Message();
  {
    ScopedEnv env;
    (*pub)->ApplyTo(env);
    // The request for the public name goes through the proxy; a 200 shows that both the route to
    // the loopback registry and the trust in the test CA work.
    Reply ping = Get(fmt::format("https://{}/v2/", kRegistryHost));
    EXPECT_EQ(ping.status, 200) << ping.body;
    Reply manifest = Get(ManifestUrl(baseimages::kLinuxTag), {{"Accept", kAcceptManifests}});
    EXPECT_EQ(manifest.status, 200) << manifest.body;
    EXPECT_EQ(manifest.header.Get("Docker-Content-Digest"), built->linux_manifest);
    // The proxy's record of tunnel targets shows that the traffic really passed through it.
    EXPECT_THAT((*pub)->proxy().Requested(), Contains(fmt::format("{}:443", kRegistryHost)));
  }

  // skopeo directly on the registry's port, trusting the CA folder.
  auto windows = RunProgram(
      {"/usr/bin/skopeo", "inspect", "--config", "--cert-dir", (*pub)->cert_dir(),
       fmt::format("docker://{}/{}:{}", (*pub)->registry().host(), baseimages::kRepository, baseimages::kWindowsTag)});
  ASSERT_TRUE(windows) << windows.error().Message();
  // --config prints the image configuration, whose os.version must match the Windows base image.
  EXPECT_EQ(nlohmann::json::parse(*windows)["os.version"], baseimages::kWindowsOsVersion);

  // A child process with Environment() alone finds the public name: skopeo
  // reaches "docker.io" images at registry-1.docker.io, an extra host here.
  auto child = RunProgram({"/usr/bin/skopeo", "inspect", "--raw",
                           fmt::format("docker://docker.io/{}:{}", baseimages::kRepository, baseimages::kMultiTag)},
                          {.env = (*pub)->Environment()});
  ASSERT_TRUE(child) << child.error().Message();
  // --raw returns the multi tag's index itself, which lists two platform manifests.
  EXPECT_EQ(nlohmann::json::parse(*child)["manifests"].size(), 2u);
  // Shows the child followed Environment() to the proxy under the extra host name.
  EXPECT_THAT((*pub)->proxy().Requested(), Contains("registry-1.docker.io:443"));
}

TEST(PublicRegistryTest, BearerTokensWithAnonymousPull) {
  auto pub = PublicRegistry::Start({.token_auth = true, .users = {{"me", {.password = "secret"}}}});
  ASSERT_TRUE(pub) << pub.error().Message();
  tokenservice::TokenService& tokens = *(*pub)->token_service();
  EXPECT_EQ(tokens.RequestCount(), 0u) << "the seeding requests are cleared";
  ScopedEnv env;
  (*pub)->ApplyTo(env);

  Reply ping = Get(fmt::format("https://{}/v2/", kRegistryHost));
  // Without a token the registry refuses the request and names the realm and service where a
  // client must ask for one.
  EXPECT_EQ(ping.status, 401);
  EXPECT_EQ(ping.header.Get("WWW-Authenticate"), fmt::format("Bearer realm=\"{}\",service=\"{}\"", kRealm, kService));

  // The scope is repository:<name>:<actions> with its colons written as %3A, and the repository
  // name is escaped as a query value.
  auto token_url = [](std::string_view actions) {
    return fmt::format("{}?scope=repository%3A{}%3A{}&service={}", kRealm,
                       platform::http::QueryEscape(std::string(baseimages::kRepository)), actions, kService);
  };
  Reply token = Get(token_url("pull"));
  ASSERT_EQ(token.status, 200) << token.body;
  ASSERT_EQ(tokens.RequestCount(), 1u);
  tokenservice::TokenRequest rec = tokens.Requests()[0];
  EXPECT_EQ(rec.host, kAuthHost);
  // No credentials were sent, so the grant comes from anonymous pull.
  EXPECT_FALSE(rec.basic_auth);
  EXPECT_EQ(rec.granted,
            (std::vector<tokenservice::Access>{{"repository", std::string(baseimages::kRepository), {"pull"}}}));
  EXPECT_THAT((*pub)->proxy().Requested(), Contains(fmt::format("{}:443", kAuthHost)));

  // The token service answers with JSON whose token field becomes the Bearer credential for the
  // registry.
  const std::string bearer = "Bearer " + nlohmann::json::parse(token.body)["token"].get<std::string>();
  Reply index = Get(ManifestUrl(baseimages::kMultiTag), {{"Accept", kAcceptManifests}, {"Authorization", bearer}});
  EXPECT_EQ(index.status, 200) << index.body;
  EXPECT_EQ(index.header.Get("Content-Type"), "application/vnd.oci.image.index.v1+json");
  Reply anonymous = Get(ManifestUrl(baseimages::kMultiTag), {{"Accept", kAcceptManifests}});
  // Anonymous pull is granted by the token service, not by the registry, so a request without a
  // token is still refused.
  EXPECT_EQ(anonymous.status, 401);

  // A configured user logs in through the same realm and may push.
  Reply user = Get(token_url("pull%2Cpush"), {{"Authorization", "Basic bWU6c2VjcmV0"}});  // me:secret
  ASSERT_EQ(user.status, 200) << user.body;
  // Basic credentials make the token request that user's, and the user gets both requested
  // actions.
  EXPECT_EQ(tokens.Requests().back().subject, "me");
  EXPECT_EQ(tokens.Requests().back().granted[0].actions, (std::vector<std::string>{"pull", "push"}));
}

TEST(MirrorTest, ServesBaseImagesOverPlainHttp) {
  ScopedEnv env;
  // Proxy variables from the outer environment are cleared so the plain http requests go straight
  // to loopback.
  env.ClearProxies();
  auto mirror = StartMirror(baseimages::Format::kDocker);
  ASSERT_TRUE(mirror) << mirror.error().Message();
  EXPECT_FALSE((*mirror)->tls());
  for (std::string_view tag : {baseimages::kLinuxTag, baseimages::kWindowsTag, baseimages::kMultiTag}) {
    SCOPED_TRACE(tag);
    Reply manifest = Get(fmt::format("http://{}/v2/{}/manifests/{}", (*mirror)->host(), baseimages::kRepository, tag),
                         {{"Accept", kAcceptManifests}});
    EXPECT_EQ(manifest.status, 200) << manifest.body;
    // HasSubstr accepts both the docker manifest type and the manifest list type, since the multi
    // tag is a list.
    EXPECT_THAT(manifest.header.Get("Content-Type"), HasSubstr("application/vnd.docker.distribution.manifest"));
  }
}

}  // namespace
}  // namespace testsupport::publicregistry
