/*
 * Pins the JSON form of the image records byte for byte, checks that they read back equal, and
 * checks the reading rules and Platform's operations. Json and ParseText wrap marshaling and
 * parsing so that an error becomes a test failure while the test goes on with an empty value. The
 * cross-check tests build and read real OCI layouts on disk and compare them against independent
 * command-line tools; they are guarded by PW_SKIP_WITHOUT_LINUX_PEERS and require those tools to
 * be installed.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/json/bind.h"
#include "quarrystack/image/config_file.h"
#include "quarrystack/image/manifest.h"
#include "testsupport/common/common.h"
#include "testsupport/common/peers.h"

namespace quarrystack::image {
namespace {

namespace json = platform::json;
namespace fs = std::filesystem;

// Two distinct sha256 hashes with the full 64 hex digits, so that they pass digest parsing.
const Hash kH1{"sha256", "0000000000000000000000000000000000000000000000000000000000000001"};
const Hash kH2{"sha256", "0000000000000000000000000000000000000000000000000000000000000002"};

template <class T>
std::string Json(const T& v) {
  // On error the test fails, but an empty string is still returned so that later comparisons run
  // and report too.
  auto out = json::Marshal(v);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

// Parses text through a reader that views it; on failure the test fails and a default-constructed
// T is returned.
template <class T, class Parse>
T ParseText(std::string_view text, Parse parse) {
  auto r = platform::io::BytesReader::View(text);
  auto v = parse(*r);
  EXPECT_TRUE(v.has_value()) << v.error().Message();
  return v.value_or(T{});
}

TEST(RecordsTest, GoldenBytes) {
  ConfigFile only_type;
  only_type.root_fs.type = "layers";
  // A default ConfigFile still writes architecture, created, os, rootfs and config; created is the
  // zero time, and diff_ids is null because the list is absent.
  EXPECT_EQ(Json(only_type),
            R"({"architecture":"","created":"0001-01-01T00:00:00Z","os":"",)"
            R"("rootfs":{"type":"layers","diff_ids":null},"config":{}})");

  EXPECT_EQ(Json(History{}), R"({"created":"0001-01-01T00:00:00Z"})");
  // An empty Hash writes only the separator, because both the algorithm and the hex are empty.
  EXPECT_EQ(Json(Hash{}), R"(":")");

  Manifest m;
  m.schema_version = 2;
  EXPECT_EQ(Json(m), R"({"schemaVersion":2,"config":{"mediaType":"","size":0,"digest":":"},"layers":null})");
  // Emplacing makes layers present and empty, which turns null into [] in the otherwise identical
  // output.
  m.layers.emplace();
  EXPECT_EQ(Json(m), R"({"schemaVersion":2,"config":{"mediaType":"","size":0,"digest":":"},"layers":[]})");

  // A default index keeps schemaVersion and writes absent manifests as null, while the OmitEmpty
  // keys disappear.
  EXPECT_EQ(Json(IndexManifest{}), R"({"schemaVersion":0,"manifests":null})");
}

TEST(RecordsTest, FullConfigGoldenAndRoundTrip) {
  ConfigFile c;
  c.architecture = "amd64";
  c.author = "a <b> & c";
  // Time::Unix takes seconds and nanoseconds; the 5000 ns show up in the golden as the fraction
  // .000005.
  c.created = Time::Unix(1700000000, 5000);
  // created_by mixes U+2028, a control byte and an invalid UTF-8 byte to pin how each one is
  // escaped or replaced.
  c.history = {History{.created = Time::Unix(1, 0), .created_by = "RUN \u2028\x01\xff", .empty_layer = true}};
  c.os = "linux";
  c.root_fs = {"layers", std::vector<Hash>{kH1, kH2}};
  c.config.entrypoint = {"/opt/project/run.sh"};
  c.config.env = {"PATH=/usr/bin"};
  c.config.exposed_ports = {"80/tcp"};
  // The labels are inserted b then a but written a then b, because the map keeps its keys sorted.
  c.config.labels = {{"b", "2"}, {"a", "1"}};
  c.config.healthcheck = HealthConfig{.test = {"CMD", "true"}, .interval = std::chrono::seconds(5), .retries = 3};
  c.config.tty = true;
  c.os_version = "10.0.17763.1";
  c.os_features = {"win32k"};
  const std::string golden =
      R"({"architecture":"amd64","author":"a \u003cb\u003e \u0026 c","created":"2023-11-14T22:13:20.000005Z",)"
      R"("history":[{"created":"1970-01-01T00:00:01Z","created_by":"RUN \u2028\u0001\ufffd","empty_layer":true}],)"
      R"("os":"linux","rootfs":{"type":"layers","diff_ids":["sha256:)" +
      kH1.hex + R"(","sha256:)" + kH2.hex +
      R"("]},"config":{"Healthcheck":{"Test":["CMD","true"],"Interval":5000000000,"Retries":3},)"
      R"("Entrypoint":["/opt/project/run.sh"],"Env":["PATH=/usr/bin"],"Labels":{"a":"1","b":"2"},)"
      R"("Tty":true,"ExposedPorts":{"80/tcp":{}}},"os.version":"10.0.17763.1","os.features":["win32k"]})";
  std::string out = Json(c);
  EXPECT_EQ(out, golden);

  ConfigFile back = ParseText<ConfigFile>(out, ParseConfigFile);
  // The invalid byte was written as U+FFFD; everything else survives.
  EXPECT_EQ(back.history[0].created_by, "RUN \u2028\x01\uFFFD");
  // The replaced byte cannot come back as it was, so the original created_by is restored before
  // the whole record is compared.
  back.history[0].created_by = c.history[0].created_by;
  EXPECT_EQ(back, c);
}

// Every member of every record set, so that each key's spelling and place in
// the member order is pinned (digests are taken over these bytes).
TEST(RecordsTest, EveryMemberKeyAndOrder) {
  Config c;
  c.attach_stderr = c.attach_stdin = c.attach_stdout = true;
  c.cmd = {"c"};
  // The distinct nanosecond counts 1, 2 and 3 show that Interval, Timeout and StartPeriod are
  // written as raw integers, in that order.
  c.healthcheck = HealthConfig{.test = {"t"},
                               .interval = std::chrono::nanoseconds(1),
                               .timeout = std::chrono::nanoseconds(2),
                               .start_period = std::chrono::nanoseconds(3),
                               .retries = 4};
  c.domainname = "d";
  c.entrypoint = {"e"};
  c.env = {"v"};
  c.hostname = "h";
  c.image = "i";
  c.labels = {{"l", "1"}};
  c.on_build = {"o"};
  c.open_stdin = c.stdin_once = c.tty = true;
  c.user = "u";
  c.volumes = {"/v"};
  c.working_dir = "/w";
  c.exposed_ports = {"1/tcp"};
  c.args_escaped = c.network_disabled = true;
  c.mac_address = "m";
  c.stop_signal = "s";
  c.shell = {"sh"};
  // Keys follow the field-table order, not the alphabet: Healthcheck sits between Cmd and
  // Domainname, and ExposedPorts comes after WorkingDir.
  EXPECT_EQ(Json(c),
            R"({"AttachStderr":true,"AttachStdin":true,"AttachStdout":true,"Cmd":["c"],)"
            R"("Healthcheck":{"Test":["t"],"Interval":1,"Timeout":2,"StartPeriod":3,"Retries":4},)"
            R"("Domainname":"d","Entrypoint":["e"],"Env":["v"],"Hostname":"h","Image":"i","Labels":{"l":"1"},)"
            R"("OnBuild":["o"],"OpenStdin":true,"StdinOnce":true,"Tty":true,"User":"u","Volumes":{"/v":{}},)"
            R"("WorkingDir":"/w","ExposedPorts":{"1/tcp":{}},"ArgsEscaped":true,"NetworkDisabled":true,)"
            R"("MacAddress":"m","StopSignal":"s","Shell":["sh"]})");
  // A present but all-zero health check is still written.
  EXPECT_EQ(Json(Config{.healthcheck = HealthConfig{}}), R"({"Healthcheck":{}})");

  ConfigFile f;
  f.architecture = "a";
  f.author = "au";
  f.container = "co";
  f.docker_version = "dv";
  // Time::Unix(0, 0) is the Unix epoch, which differs from the unset zero time that f.created
  // keeps, and the golden shows both forms.
  f.history = {History{.author = "ha", .created = Time::Unix(0, 0), .created_by = "hb", .comment = "hc",
                       .empty_layer = true}};
  f.os = "o";
  // A present but empty diff_ids list writes [] rather than null.
  f.root_fs = {"layers", std::vector<Hash>{}};
  f.os_version = "ov";
  f.variant = "va";
  f.os_features = {"of"};
  EXPECT_EQ(Json(f),
            R"({"architecture":"a","author":"au","container":"co","created":"0001-01-01T00:00:00Z",)"
            R"("docker_version":"dv","history":[{"author":"ha","created":"1970-01-01T00:00:00Z",)"
            R"("created_by":"hb","comment":"hc","empty_layer":true}],"os":"o",)"
            R"("rootfs":{"type":"layers","diff_ids":[]},"config":{},"os.version":"ov","variant":"va",)"
            R"("os.features":["of"]})");

  Platform p{.architecture = "a", .os = "o", .os_version = "v", .os_features = {"of"}, .variant = "va",
             .features = {"f"}};
  EXPECT_EQ(Json(p), R"({"architecture":"a","os":"o","os.version":"v","os.features":["of"],"variant":"va",)"
                     R"("features":["f"]})");

  // d is the JSON of a default Descriptor; it is reused for config, the single layer and subject.
  const std::string d = R"({"mediaType":"","size":0,"digest":":"})";
  Manifest m{.schema_version = 2, .media_type = "mt", .layers = std::vector<Descriptor>{Descriptor{}},
             .annotations = {{"b", "2"}, {"a", "1"}}, .subject = Descriptor{}};
  EXPECT_EQ(Json(m), R"({"schemaVersion":2,"mediaType":"mt","config":)" + d + R"(,"layers":[)" + d +
                         R"(],"annotations":{"a":"1","b":"2"},"subject":)" + d + "}");
  IndexManifest idx{.schema_version = 2, .media_type = "mt", .manifests = std::vector<Descriptor>{},
                    .annotations = {{"k", "v"}}, .subject = Descriptor{}};
  EXPECT_EQ(Json(idx), R"({"schemaVersion":2,"mediaType":"mt","manifests":[],"annotations":{"k":"v"},"subject":)" +
                           d + "}");
}

TEST(RecordsTest, DescriptorGoldenAndRoundTrip) {
  Descriptor d;
  d.media_type = image::kOCIManifest;
  d.size = 7;
  d.digest = kH1;
  // data is written as base64, so the two bytes 'h' and 'i' become aGk=.
  d.data = {'h', 'i'};
  d.urls = {"https://example.invalid/x?a=1&b=2"};
  d.annotations = {{"k", "v"}};
  // A Platform with only architecture, os and variant set writes just those keys, because the rest
  // are OmitEmpty.
  d.platform = Platform{.architecture = "arm64", .os = "linux", .variant = "v8"};
  d.artifact_type = "application/x";
  const std::string golden = R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","size":7,"digest":"sha256:)" +
                             kH1.hex +
                             R"(","data":"aGk=","urls":["https://example.invalid/x?a=1\u0026b=2"],)"
                             R"("annotations":{"k":"v"},"platform":{"architecture":"arm64","os":"linux",)"
                             R"("variant":"v8"},"artifactType":"application/x"})";
  EXPECT_EQ(Json(d), golden);

  IndexManifest idx;
  idx.schema_version = 2;
  idx.media_type = image::kOCIIndex;
  idx.manifests = std::vector<Descriptor>{d};
  idx.subject = d;
  // The same descriptor is used in the list and as the subject, so the round trip covers the
  // optional subject and every descriptor member.
  IndexManifest back = ParseText<IndexManifest>(Json(idx), ParseIndexManifest);
  EXPECT_EQ(back, idx);
}

TEST(RecordsTest, ReadingRules) {
  // Trailing bytes after the manifest are ignored; keys match ignoring case.
  Manifest m = ParseText<Manifest>(
      R"({"SCHEMAVERSION":2,"config":{"mediaType":"x","size":3,"digest":"sha256:)" + kH1.hex +
          R"("},"layers":[],"extra":true}{"not":"looked at")",
      ParseManifest);
  EXPECT_EQ(m.schema_version, 2);
  EXPECT_EQ(m.config.digest, kH1);
  // "layers":[] reads back as present and empty, so the null-versus-empty distinction also holds
  // when reading.
  ASSERT_TRUE(m.layers.has_value());
  EXPECT_TRUE(m.layers->empty());

  struct Case {
    std::string text, error;
  };
  // The rows fail at different stages: JSON syntax for a null or numeric digest, the hex length,
  // the hash algorithm, and the type check, whose message names the record, the key and the
  // expected type.
  const Case cases[] = {
      {R"({"config":{"digest":null}})", "invalid syntax"},
      {R"({"config":{"digest":5}})", "invalid syntax"},
      {R"({"config":{"digest":"sha256:00"}})", "wrong number of hex digits for sha256: 00"},
      {R"({"layers":[{"digest":"md5:00"}]})", "unsupported hash: \"md5\""},
      {R"({"schemaVersion":"2"})", "json: cannot read string into field Manifest.schemaVersion (a 64-bit integer)"},
      {R"({"layers":{}})", "json: cannot read object into field Manifest.layers (an array)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = platform::io::BytesReader::View(c.text);
    auto got = ParseManifest(*r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }

  // The document holds a null created and a null diff_id, and ParseConfigFile rejects it as
  // invalid syntax.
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
  // The third row shows that features never reach String; the fourth shows that an empty os blanks
  // the whole text.
  const StringCase strings[] = {
      {{.architecture = "amd64", .os = "linux"}, "linux/amd64"},
      {{.architecture = "amd64", .os = "windows", .os_version = "10.0.17763.1"}, "windows/amd64:10.0.17763.1"},
      {{.architecture = "arm", .os = "linux", .variant = "v7", .features = {"f"}}, "linux/arm/v7"},
      {{.architecture = "amd64", .os = "", .os_version = "1"}, ""},
  };
  for (const auto& c : strings) {
    EXPECT_EQ(c.p.String(), c.want);
    // The fmt formatter goes through String, so the two must agree on every row.
    EXPECT_EQ(fmt::format("{}", c.p), c.want);
  }

  Platform win{.architecture = "amd64", .os = "windows", .os_version = "10", .os_features = {"b", "a"}};
  Platform win2 = win;
  win2.os_features = {"a", "b"};
  EXPECT_TRUE(win.Equals(win2));
  // Equals treats {b,a} and {a,b} as the same, but a missing os_features list differs from {a,b}.
  EXPECT_FALSE(win.Equals(Platform{.architecture = "amd64", .os = "windows", .os_version = "10"}));
  // An explicitly empty features list equals an unset one.
  EXPECT_TRUE(Platform{}.Equals(Platform{.features = {}}));

  // An empty spec is a full wildcard, so every platform satisfies it, including an empty one.
  EXPECT_TRUE(win.Satisfies(Platform{}));
  EXPECT_TRUE(Platform{}.Satisfies(Platform{}));
  EXPECT_TRUE(win.Satisfies(Platform{.os = "windows", .os_features = {"a"}}));
  // os matches, but the wanted os feature c is not in win's {b,a}.
  EXPECT_FALSE(win.Satisfies(Platform{.os = "windows", .os_features = {"c"}}));
  EXPECT_FALSE(win.Satisfies(Platform{.architecture = "arm64"}));
  // The spec wants feature x, which win does not list, so the check fails even though every string
  // field in the spec is empty.
  EXPECT_FALSE(win.Satisfies(Platform{.features = {"x"}}));

  ConfigFile cf;
  // A default ConfigFile yields no Platform, while setting os_features alone is enough to yield
  // one.
  EXPECT_FALSE(cf.Platform().has_value());
  cf.os_features = {"x"};
  ASSERT_TRUE(cf.Platform().has_value());
  cf.os = "linux";
  cf.architecture = "amd64";
  EXPECT_EQ(cf.Platform()->String(), "linux/amd64");
  // The returned Platform carries the config's os, architecture and os_features.
  EXPECT_EQ(cf.Platform()->os_features, std::vector<std::string>{"x"});
}

// --- Cross-checks with independent tools, on real files. ---

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

std::string RunTool(const std::string& cmd) {
  // stderr is merged into the output; a non-zero exit fails the test, but the output is still
  // returned for later checks.
  auto r = testsupport::RunShell(cmd + " 2>&1");
  if (r.exit_code != 0) ADD_FAILURE() << cmd << " failed: " << r.out;
  return r.out;
}

bool HaveTool(const char* name) {
  // Probes for the command with command -v and discards its output.
  return testsupport::RunShell(fmt::format("command -v {} >/dev/null", name)).exit_code == 0;
}

TEST(RecordsCrossCheck, OurDocumentsHashAndCopyAsOthersSeeThem) {
  PW_SKIP_WITHOUT_LINUX_PEERS();
  // Asserts that the tools are present instead of skipping, so a missing install shows as a
  // failure.
  ASSERT_TRUE(HaveTool("sha256sum") && HaveTool("skopeo")) << "scripts/install-deps.sh installs sha256sum and skopeo";
  TempDir dir;
  fs::path layout = fs::path(dir.path()) / "ours";
  // Builds an OCI layout by hand: blobs under blobs/sha256 named by their hex digest, an
  // index.json and an oci-layout file.
  fs::create_directories(layout / "blobs" / "sha256");

  ConfigFile cfg;
  cfg.architecture = "amd64";
  cfg.os = "linux";
  cfg.created = Time::Unix(1700000000, 0);
  cfg.root_fs = {"layers", std::vector<Hash>{}};
  cfg.config.entrypoint = {"/opt/project/start.sh", "<arg & more>"};
  // The entrypoint and env hold characters that the writer escapes or encodes, so the other tools
  // must hash and read exactly these bytes.
  cfg.config.env = {"A=\u00e9"};
  std::string cfg_bytes = Json(cfg);
  // SHA256 returns a pair of the Hash and the byte count, which become the descriptor's digest and
  // size.
  auto cfg_hash = SHA256(*platform::io::BytesReader::View(cfg_bytes)).value();

  Manifest m;
  m.schema_version = 2;
  m.media_type = image::kOCIManifest;
  m.config = {.media_type = image::kOCIConfig, .size = cfg_hash.second, .digest = cfg_hash.first};
  // The layer list is present but empty, so the manifest writes "layers":[].
  m.layers.emplace();
  std::string m_bytes = Json(m);
  auto m_hash = SHA256(*platform::io::BytesReader::View(m_bytes)).value();

  WriteFile((layout / "blobs" / "sha256" / cfg_hash.first.hex).string(), cfg_bytes);
  WriteFile((layout / "blobs" / "sha256" / m_hash.first.hex).string(), m_bytes);
  IndexManifest idx;
  idx.schema_version = 2;
  // The ref.name annotation is what lets the tag t in oci:<dir>:t find this manifest.
  idx.manifests = std::vector<Descriptor>{{.media_type = image::kOCIManifest,
                                           .size = m_hash.second,
                                           .digest = m_hash.first,
                                           .annotations = {{"org.opencontainers.image.ref.name", "t"}}}};
  WriteFile((layout / "index.json").string(), Json(idx));
  WriteFile((layout / "oci-layout").string(), R"({"imageLayoutVersion":"1.0.0"})");

  for (const auto& [hash, name] : {std::pair{cfg_hash.first, cfg_hash.first.hex}, {m_hash.first, m_hash.first.hex}}) {
    // Each blob must hash, by an independent tool, to the hex it is named and referenced by; the
    // first 64 characters of that tool's output are the hex sum.
    std::string sum = RunTool("sha256sum " + (layout / "blobs" / "sha256" / name).string());
    EXPECT_EQ(sum.substr(0, 64), hash.hex);
  }

  // skopeo verifies every digest while copying, and reads our configuration.
  RunTool(fmt::format("skopeo copy oci:{}:t oci:{}:t", layout.string(), dir.Join("copy")));
  // The configuration read back from the copy must still carry the same escaped strings and
  // creation time.
  std::string seen = RunTool(fmt::format("skopeo inspect --config oci:{}:t", dir.Join("copy")));
  ConfigFile back;
  ASSERT_TRUE(json::Unmarshal(seen, back).has_value()) << seen;
  EXPECT_EQ(back.config.entrypoint, cfg.config.entrypoint);
  EXPECT_EQ(back.config.env, cfg.config.env);
  EXPECT_TRUE(back.created.Equal(cfg.created));
}

TEST(RecordsCrossCheck, ReadsWhatUmociWrites) {
  PW_SKIP_WITHOUT_LINUX_PEERS();
  ASSERT_TRUE(HaveTool("umoci")) << "scripts/install-deps.sh installs umoci";
  TempDir dir;
  std::string img = dir.Join("img");
  // The other tool creates the layout and a new image tagged t, then sets its configuration,
  // including author and history texts that contain '<', '>' and '&'.
  RunTool("umoci init --layout " + img);
  RunTool(fmt::format("umoci new --image {}:t", img));
  RunTool(fmt::format(
      "umoci config --image {}:t --author 'me <m@x>' --architecture arm64 --os linux "
      "--config.entrypoint /bin/sh --config.cmd -c --config.env A=1 --config.exposedports 80/tcp "
      "--config.volume /data --config.workingdir /w --config.user 1000 --config.label k=v "
      "--history.created_by 'step & <more>' --history.comment c",
      img));

  IndexManifest idx;
  // index.json is read directly and must list exactly one manifest, tagged t through its ref.name
  // annotation.
  ASSERT_TRUE(json::Unmarshal(ReadFile(img + "/index.json"), idx).has_value());
  ASSERT_TRUE(idx.manifests.has_value());
  ASSERT_EQ(idx.manifests->size(), 1u);
  const Descriptor& md = idx.manifests->front();
  EXPECT_EQ(md.media_type, image::kOCIManifest);
  EXPECT_EQ(md.annotations.at("org.opencontainers.image.ref.name"), "t");

  std::string m_bytes = ReadFile((fs::path(img) / "blobs" / "sha256" / md.digest.hex).string());
  // The manifest file's own SHA-256 must match the digest that the index records for it.
  EXPECT_EQ(SHA256(*platform::io::BytesReader::View(m_bytes)).value().first, md.digest);
  Manifest m = ParseText<Manifest>(m_bytes, ParseManifest);
  EXPECT_EQ(m.schema_version, 2);
  EXPECT_EQ(m.config.media_type, image::kOCIConfig);
  ASSERT_TRUE(m.layers.has_value());

  std::string c_bytes = ReadFile((fs::path(img) / "blobs" / "sha256" / m.config.digest.hex).string());
  // The config size recorded in the manifest must equal the number of bytes on disk.
  EXPECT_EQ(static_cast<int64_t>(c_bytes.size()), m.config.size);
  ConfigFile c = ParseText<ConfigFile>(c_bytes, ParseConfigFile);
  EXPECT_EQ(c.author, "me <m@x>");
  EXPECT_EQ(c.architecture, "arm64");
  EXPECT_EQ(c.os, "linux");
  EXPECT_FALSE(c.created.IsZero());
  EXPECT_EQ(c.root_fs.type, "layers");
  EXPECT_EQ(c.config.entrypoint, std::vector<std::string>{"/bin/sh"});
  EXPECT_EQ(c.config.cmd, std::vector<std::string>{"-c"});
  EXPECT_EQ(c.config.env, std::vector<std::string>{"A=1"});
  // ExposedPorts and Volumes, written as objects of empty objects, read back as sets of their
  // keys.
  EXPECT_EQ(c.config.exposed_ports, std::set<std::string>{"80/tcp"});
  EXPECT_EQ(c.config.volumes, std::set<std::string>{"/data"});
  EXPECT_EQ(c.config.working_dir, "/w");
  EXPECT_EQ(c.config.user, "1000");
  EXPECT_EQ(c.config.labels.at("k"), "v");
  ASSERT_EQ(c.history.size(), 1u);
  EXPECT_EQ(c.history[0].created_by, "step & <more>");
  EXPECT_EQ(c.history[0].comment, "c");
  // The history entry added along with the configuration change comes back with empty_layer set to
  // true.
  EXPECT_TRUE(c.history[0].empty_layer);
}

}  // namespace
}  // namespace quarrystack::image
