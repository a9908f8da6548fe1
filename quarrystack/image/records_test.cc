#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/json/bind.h"
#include "quarrystack/image/config_file.h"
#include "quarrystack/image/manifest.h"
#include "testsupport/common/common.h"

namespace quarrystack::image {
namespace {

namespace json = platform::json;
namespace fs = std::filesystem;

const Hash kH1{"sha256", "0000000000000000000000000000000000000000000000000000000000000001"};
const Hash kH2{"sha256", "0000000000000000000000000000000000000000000000000000000000000002"};

template <class T>
std::string Json(const T& v) {
  auto out = json::Marshal(v);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

template <class T, class Parse>
T ParseText(std::string_view text, Parse parse) {
  auto r = platform::io::BytesReader::View(text);
  auto v = parse(*r);
  EXPECT_TRUE(v.has_value()) << v.error().Message();
  return v.value_or(T{});
}

TEST(RecordsTest, GoldenBytes) {
  ConfigFile only_type;
  only_type.RootFS.Type = "layers";
  EXPECT_EQ(Json(only_type),
            R"({"architecture":"","created":"0001-01-01T00:00:00Z","os":"",)"
            R"("rootfs":{"type":"layers","diff_ids":null},"config":{}})");

  EXPECT_EQ(Json(History{}), R"({"created":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(Json(Hash{}), R"(":")");

  Manifest m;
  m.SchemaVersion = 2;
  EXPECT_EQ(Json(m), R"({"schemaVersion":2,"config":{"mediaType":"","size":0,"digest":":"},"layers":null})");
  m.Layers.emplace();
  EXPECT_EQ(Json(m), R"({"schemaVersion":2,"config":{"mediaType":"","size":0,"digest":":"},"layers":[]})");

  EXPECT_EQ(Json(IndexManifest{}), R"({"schemaVersion":0,"manifests":null})");
}

TEST(RecordsTest, FullConfigGoldenAndRoundTrip) {
  ConfigFile c;
  c.Architecture = "amd64";
  c.Author = "a <b> & c";
  c.Created = Time::Unix(1700000000, 5000);
  c.History = {History{.Created = Time::Unix(1, 0), .CreatedBy = "RUN \u2028\x01\xff", .EmptyLayer = true}};
  c.OS = "linux";
  c.RootFS = {"layers", std::vector<Hash>{kH1, kH2}};
  c.Config.Entrypoint = {"/opt/project/run.sh"};
  c.Config.Env = {"PATH=/usr/bin"};
  c.Config.ExposedPorts = {"80/tcp"};
  c.Config.Labels = {{"b", "2"}, {"a", "1"}};
  c.Config.Healthcheck = HealthConfig{.Test = {"CMD", "true"}, .Interval = std::chrono::seconds(5), .Retries = 3};
  c.Config.Tty = true;
  c.OSVersion = "10.0.17763.1";
  c.OSFeatures = {"win32k"};
  const std::string golden =
      R"({"architecture":"amd64","author":"a \u003cb\u003e \u0026 c","created":"2023-11-14T22:13:20.000005Z",)"
      R"("history":[{"created":"1970-01-01T00:00:01Z","created_by":"RUN \u2028\u0001\ufffd","empty_layer":true}],)"
      R"("os":"linux","rootfs":{"type":"layers","diff_ids":["sha256:)" +
      kH1.Hex + R"(","sha256:)" + kH2.Hex +
      R"("]},"config":{"Healthcheck":{"Test":["CMD","true"],"Interval":5000000000,"Retries":3},)"
      R"("Entrypoint":["/opt/project/run.sh"],"Env":["PATH=/usr/bin"],"Labels":{"a":"1","b":"2"},)"
      R"("Tty":true,"ExposedPorts":{"80/tcp":{}}},"os.version":"10.0.17763.1","os.features":["win32k"]})";
  std::string out = Json(c);
  EXPECT_EQ(out, golden);

  ConfigFile back = ParseText<ConfigFile>(out, ParseConfigFile);
  // The invalid byte was written as U+FFFD; everything else survives.
  EXPECT_EQ(back.History[0].CreatedBy, "RUN \u2028\x01\uFFFD");
  back.History[0].CreatedBy = c.History[0].CreatedBy;
  EXPECT_EQ(back, c);
}

// Every member of every record set, so that each key's spelling and place in
// the member order is pinned (digests are taken over these bytes).
TEST(RecordsTest, EveryMemberKeyAndOrder) {
  Config c;
  c.AttachStderr = c.AttachStdin = c.AttachStdout = true;
  c.Cmd = {"c"};
  c.Healthcheck = HealthConfig{.Test = {"t"},
                               .Interval = std::chrono::nanoseconds(1),
                               .Timeout = std::chrono::nanoseconds(2),
                               .StartPeriod = std::chrono::nanoseconds(3),
                               .Retries = 4};
  c.Domainname = "d";
  c.Entrypoint = {"e"};
  c.Env = {"v"};
  c.Hostname = "h";
  c.Image = "i";
  c.Labels = {{"l", "1"}};
  c.OnBuild = {"o"};
  c.OpenStdin = c.StdinOnce = c.Tty = true;
  c.User = "u";
  c.Volumes = {"/v"};
  c.WorkingDir = "/w";
  c.ExposedPorts = {"1/tcp"};
  c.ArgsEscaped = c.NetworkDisabled = true;
  c.MacAddress = "m";
  c.StopSignal = "s";
  c.Shell = {"sh"};
  EXPECT_EQ(Json(c),
            R"({"AttachStderr":true,"AttachStdin":true,"AttachStdout":true,"Cmd":["c"],)"
            R"("Healthcheck":{"Test":["t"],"Interval":1,"Timeout":2,"StartPeriod":3,"Retries":4},)"
            R"("Domainname":"d","Entrypoint":["e"],"Env":["v"],"Hostname":"h","Image":"i","Labels":{"l":"1"},)"
            R"("OnBuild":["o"],"OpenStdin":true,"StdinOnce":true,"Tty":true,"User":"u","Volumes":{"/v":{}},)"
            R"("WorkingDir":"/w","ExposedPorts":{"1/tcp":{}},"ArgsEscaped":true,"NetworkDisabled":true,)"
            R"("MacAddress":"m","StopSignal":"s","Shell":["sh"]})");
  // A present but all-zero health check is still written.
  EXPECT_EQ(Json(Config{.Healthcheck = HealthConfig{}}), R"({"Healthcheck":{}})");

  ConfigFile f;
  f.Architecture = "a";
  f.Author = "au";
  f.Container = "co";
  f.DockerVersion = "dv";
  f.History = {History{.Author = "ha", .Created = Time::Unix(0, 0), .CreatedBy = "hb", .Comment = "hc",
                       .EmptyLayer = true}};
  f.OS = "o";
  f.RootFS = {"layers", std::vector<Hash>{}};
  f.OSVersion = "ov";
  f.Variant = "va";
  f.OSFeatures = {"of"};
  EXPECT_EQ(Json(f),
            R"({"architecture":"a","author":"au","container":"co","created":"0001-01-01T00:00:00Z",)"
            R"("docker_version":"dv","history":[{"author":"ha","created":"1970-01-01T00:00:00Z",)"
            R"("created_by":"hb","comment":"hc","empty_layer":true}],"os":"o",)"
            R"("rootfs":{"type":"layers","diff_ids":[]},"config":{},"os.version":"ov","variant":"va",)"
            R"("os.features":["of"]})");

  Platform p{.Architecture = "a", .OS = "o", .OSVersion = "v", .OSFeatures = {"of"}, .Variant = "va",
             .Features = {"f"}};
  EXPECT_EQ(Json(p), R"({"architecture":"a","os":"o","os.version":"v","os.features":["of"],"variant":"va",)"
                     R"("features":["f"]})");

  const std::string d = R"({"mediaType":"","size":0,"digest":":"})";
  Manifest m{.SchemaVersion = 2, .MediaType = "mt", .Layers = std::vector<Descriptor>{Descriptor{}},
             .Annotations = {{"b", "2"}, {"a", "1"}}, .Subject = Descriptor{}};
  EXPECT_EQ(Json(m), R"({"schemaVersion":2,"mediaType":"mt","config":)" + d + R"(,"layers":[)" + d +
                         R"(],"annotations":{"a":"1","b":"2"},"subject":)" + d + "}");
  IndexManifest idx{.SchemaVersion = 2, .MediaType = "mt", .Manifests = std::vector<Descriptor>{},
                    .Annotations = {{"k", "v"}}, .Subject = Descriptor{}};
  EXPECT_EQ(Json(idx), R"({"schemaVersion":2,"mediaType":"mt","manifests":[],"annotations":{"k":"v"},"subject":)" +
                           d + "}");
}

TEST(RecordsTest, DescriptorGoldenAndRoundTrip) {
  Descriptor d;
  d.MediaType = image::kOCIManifest;
  d.Size = 7;
  d.Digest = kH1;
  d.Data = {'h', 'i'};
  d.URLs = {"https://example.invalid/x?a=1&b=2"};
  d.Annotations = {{"k", "v"}};
  d.Platform = Platform{.Architecture = "arm64", .OS = "linux", .Variant = "v8"};
  d.ArtifactType = "application/x";
  const std::string golden = R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","size":7,"digest":"sha256:)" +
                             kH1.Hex +
                             R"(","data":"aGk=","urls":["https://example.invalid/x?a=1\u0026b=2"],)"
                             R"("annotations":{"k":"v"},"platform":{"architecture":"arm64","os":"linux",)"
                             R"("variant":"v8"},"artifactType":"application/x"})";
  EXPECT_EQ(Json(d), golden);

  IndexManifest idx;
  idx.SchemaVersion = 2;
  idx.MediaType = image::kOCIIndex;
  idx.Manifests = std::vector<Descriptor>{d};
  idx.Subject = d;
  IndexManifest back = ParseText<IndexManifest>(Json(idx), ParseIndexManifest);
  EXPECT_EQ(back, idx);
}

TEST(RecordsTest, ReadingRules) {
  // Trailing bytes after the manifest are ignored; keys match ignoring case.
  Manifest m = ParseText<Manifest>(
      R"({"SCHEMAVERSION":2,"config":{"mediaType":"x","size":3,"digest":"sha256:)" + kH1.Hex +
          R"("},"layers":[],"extra":true}{"not":"looked at")",
      ParseManifest);
  EXPECT_EQ(m.SchemaVersion, 2);
  EXPECT_EQ(m.Config.Digest, kH1);
  ASSERT_TRUE(m.Layers.has_value());
  EXPECT_TRUE(m.Layers->empty());

  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {R"({"config":{"digest":null}})", "invalid syntax"},
      {R"({"config":{"digest":5}})", "invalid syntax"},
      {R"({"config":{"digest":"sha256:00"}})", "wrong number of hex digits for sha256: 00"},
      {R"({"layers":[{"digest":"md5:00"}]})", "unsupported hash: \"md5\""},
      {R"({"schemaVersion":"2"})", "json: cannot unmarshal string into field Manifest.schemaVersion of type int64"},
      {R"({"layers":{}})", "json: cannot unmarshal object into field Manifest.layers of type []Descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = platform::io::BytesReader::View(c.text);
    auto got = ParseManifest(*r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }

  auto r = platform::io::BytesReader::View(R"({"created":null,"rootfs":{"diff_ids":[null]}})");
  auto cf = ParseConfigFile(*r);
  ASSERT_FALSE(cf.has_value());
  EXPECT_EQ(cf.error().Message(), "invalid syntax");
}

TEST(RecordsTest, PlatformOperations) {
  struct StringCase {
    Platform p;
    std::string want;
  };
  const StringCase strings[] = {
      {{.Architecture = "amd64", .OS = "linux"}, "linux/amd64"},
      {{.Architecture = "amd64", .OS = "windows", .OSVersion = "10.0.17763.1"}, "windows/amd64:10.0.17763.1"},
      {{.Architecture = "arm", .OS = "linux", .Variant = "v7", .Features = {"f"}}, "linux/arm/v7"},
      {{.Architecture = "amd64", .OS = "", .OSVersion = "1"}, ""},
  };
  for (const auto& c : strings) {
    EXPECT_EQ(c.p.String(), c.want);
    EXPECT_EQ(fmt::format("{}", c.p), c.want);
  }

  Platform win{.Architecture = "amd64", .OS = "windows", .OSVersion = "10", .OSFeatures = {"b", "a"}};
  Platform win2 = win;
  win2.OSFeatures = {"a", "b"};
  EXPECT_TRUE(win.Equals(win2));
  EXPECT_FALSE(win.Equals(Platform{.Architecture = "amd64", .OS = "windows", .OSVersion = "10"}));
  EXPECT_TRUE(Platform{}.Equals(Platform{.Features = {}}));

  EXPECT_TRUE(win.Satisfies(Platform{}));
  EXPECT_TRUE(Platform{}.Satisfies(Platform{}));
  EXPECT_TRUE(win.Satisfies(Platform{.OS = "windows", .OSFeatures = {"a"}}));
  EXPECT_FALSE(win.Satisfies(Platform{.OS = "windows", .OSFeatures = {"c"}}));
  EXPECT_FALSE(win.Satisfies(Platform{.Architecture = "arm64"}));
  EXPECT_FALSE(win.Satisfies(Platform{.Features = {"x"}}));

  ConfigFile cf;
  EXPECT_FALSE(cf.Platform().has_value());
  cf.OSFeatures = {"x"};
  ASSERT_TRUE(cf.Platform().has_value());
  cf.OS = "linux";
  cf.Architecture = "amd64";
  EXPECT_EQ(cf.Platform()->String(), "linux/amd64");
  EXPECT_EQ(cf.Platform()->OSFeatures, std::vector<std::string>{"x"});
}

TEST(RecordsTest, DeepCopiesAreIndependent) {
  Manifest m;
  m.Layers = std::vector<Descriptor>{Descriptor{.Annotations = {{"a", "b"}}}};
  m.Subject = Descriptor{.Platform = Platform{.OS = "linux"}};
  Manifest c = m.DeepCopy();
  c.Layers->at(0).Annotations["a"] = "changed";
  c.Subject->Platform->OS = "windows";
  EXPECT_EQ(m.Layers->at(0).Annotations.at("a"), "b");
  EXPECT_EQ(m.Subject->Platform->OS, "linux");
  Manifest absent;
  EXPECT_FALSE(absent.DeepCopy().Layers.has_value());
}

// --- Cross-checks with independent tools, on real files. ---

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

std::string RunTool(const std::string& cmd) {
  auto r = testsupport::RunShell(cmd + " 2>&1");
  if (r.exit_code != 0) ADD_FAILURE() << cmd << " failed: " << r.out;
  return r.out;
}

bool HaveTool(const char* name) {
  return testsupport::RunShell(fmt::format("command -v {} >/dev/null", name)).exit_code == 0;
}

TEST(RecordsCrossCheck, OurDocumentsHashAndCopyAsOthersSeeThem) {
  ASSERT_TRUE(HaveTool("sha256sum") && HaveTool("skopeo")) << "scripts/install-deps.sh installs sha256sum and skopeo";
  TempDir dir;
  fs::path layout = fs::path(dir.path()) / "ours";
  fs::create_directories(layout / "blobs" / "sha256");

  ConfigFile cfg;
  cfg.Architecture = "amd64";
  cfg.OS = "linux";
  cfg.Created = Time::Unix(1700000000, 0);
  cfg.RootFS = {"layers", std::vector<Hash>{}};
  cfg.Config.Entrypoint = {"/opt/project/start.sh", "<arg & more>"};
  cfg.Config.Env = {"A=\u00e9"};
  std::string cfg_bytes = Json(cfg);
  auto cfg_hash = SHA256(*platform::io::BytesReader::View(cfg_bytes)).value();

  Manifest m;
  m.SchemaVersion = 2;
  m.MediaType = image::kOCIManifest;
  m.Config = {.MediaType = image::kOCIConfig, .Size = cfg_hash.second, .Digest = cfg_hash.first};
  m.Layers.emplace();
  std::string m_bytes = Json(m);
  auto m_hash = SHA256(*platform::io::BytesReader::View(m_bytes)).value();

  WriteFile((layout / "blobs" / "sha256" / cfg_hash.first.Hex).string(), cfg_bytes);
  WriteFile((layout / "blobs" / "sha256" / m_hash.first.Hex).string(), m_bytes);
  IndexManifest idx;
  idx.SchemaVersion = 2;
  idx.Manifests = std::vector<Descriptor>{{.MediaType = image::kOCIManifest,
                                           .Size = m_hash.second,
                                           .Digest = m_hash.first,
                                           .Annotations = {{"org.opencontainers.image.ref.name", "t"}}}};
  WriteFile((layout / "index.json").string(), Json(idx));
  WriteFile((layout / "oci-layout").string(), R"({"imageLayoutVersion":"1.0.0"})");

  for (const auto& [hash, name] : {std::pair{cfg_hash.first, cfg_hash.first.Hex}, {m_hash.first, m_hash.first.Hex}}) {
    std::string sum = RunTool("sha256sum " + (layout / "blobs" / "sha256" / name).string());
    EXPECT_EQ(sum.substr(0, 64), hash.Hex);
  }

  // skopeo verifies every digest while copying, and reads our configuration.
  RunTool(fmt::format("skopeo copy oci:{}:t oci:{}:t", layout.string(), dir.Join("copy")));
  std::string seen = RunTool(fmt::format("skopeo inspect --config oci:{}:t", dir.Join("copy")));
  ConfigFile back;
  ASSERT_TRUE(json::Unmarshal(seen, back).has_value()) << seen;
  EXPECT_EQ(back.Config.Entrypoint, cfg.Config.Entrypoint);
  EXPECT_EQ(back.Config.Env, cfg.Config.Env);
  EXPECT_TRUE(back.Created.Equal(cfg.Created));
}

TEST(RecordsCrossCheck, ReadsWhatUmociWrites) {
  ASSERT_TRUE(HaveTool("umoci")) << "scripts/install-deps.sh installs umoci";
  TempDir dir;
  std::string img = dir.Join("img");
  RunTool("umoci init --layout " + img);
  RunTool(fmt::format("umoci new --image {}:t", img));
  RunTool(fmt::format(
      "umoci config --image {}:t --author 'me <m@x>' --architecture arm64 --os linux "
      "--config.entrypoint /bin/sh --config.cmd -c --config.env A=1 --config.exposedports 80/tcp "
      "--config.volume /data --config.workingdir /w --config.user 1000 --config.label k=v "
      "--history.created_by 'step & <more>' --history.comment c",
      img));

  IndexManifest idx;
  ASSERT_TRUE(json::Unmarshal(ReadFile(img + "/index.json"), idx).has_value());
  ASSERT_TRUE(idx.Manifests.has_value());
  ASSERT_EQ(idx.Manifests->size(), 1u);
  const Descriptor& md = idx.Manifests->front();
  EXPECT_EQ(md.MediaType, image::kOCIManifest);
  EXPECT_EQ(md.Annotations.at("org.opencontainers.image.ref.name"), "t");

  std::string m_bytes = ReadFile((fs::path(img) / "blobs" / "sha256" / md.Digest.Hex).string());
  EXPECT_EQ(SHA256(*platform::io::BytesReader::View(m_bytes)).value().first, md.Digest);
  Manifest m = ParseText<Manifest>(m_bytes, ParseManifest);
  EXPECT_EQ(m.SchemaVersion, 2);
  EXPECT_EQ(m.Config.MediaType, image::kOCIConfig);
  ASSERT_TRUE(m.Layers.has_value());

  std::string c_bytes = ReadFile((fs::path(img) / "blobs" / "sha256" / m.Config.Digest.Hex).string());
  EXPECT_EQ(static_cast<int64_t>(c_bytes.size()), m.Config.Size);
  ConfigFile c = ParseText<ConfigFile>(c_bytes, ParseConfigFile);
  EXPECT_EQ(c.Author, "me <m@x>");
  EXPECT_EQ(c.Architecture, "arm64");
  EXPECT_EQ(c.OS, "linux");
  EXPECT_FALSE(c.Created.IsZero());
  EXPECT_EQ(c.RootFS.Type, "layers");
  EXPECT_EQ(c.Config.Entrypoint, std::vector<std::string>{"/bin/sh"});
  EXPECT_EQ(c.Config.Cmd, std::vector<std::string>{"-c"});
  EXPECT_EQ(c.Config.Env, std::vector<std::string>{"A=1"});
  EXPECT_EQ(c.Config.ExposedPorts, std::set<std::string>{"80/tcp"});
  EXPECT_EQ(c.Config.Volumes, std::set<std::string>{"/data"});
  EXPECT_EQ(c.Config.WorkingDir, "/w");
  EXPECT_EQ(c.Config.User, "1000");
  EXPECT_EQ(c.Config.Labels.at("k"), "v");
  ASSERT_EQ(c.History.size(), 1u);
  EXPECT_EQ(c.History[0].CreatedBy, "step & <more>");
  EXPECT_EQ(c.History[0].Comment, "c");
  EXPECT_TRUE(c.History[0].EmptyLayer);
}

}  // namespace
}  // namespace quarrystack::image
