// podwright create under faults: the built program pushes through a
// fault-injecting proxy in front of docker-registry (and, for token rows, in
// front of the token service), with the base image read through another
// proxy in front of the mirror. Every row must end one of two ways: the push
// succeeds after its retries and the registry then holds a complete image
// that skopeo reads and copies (verifying every digest), or it fails with
// the expected message and exit status 1, without the success line, and
// with the archive and result.json left in place.
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http/http.h"
#include "testsupport/baseimages/baseimages.h"
#include "testsupport/common/common.h"
#include "testsupport/common/peers.h"
#include "testsupport/faultproxy/faultproxy.h"
#include "testsupport/packages/packages.h"
#include "testsupport/registry/registry.h"
#include "testsupport/tokenservice/tokenservice.h"

namespace cmd {
namespace {

namespace baseimages = testsupport::baseimages;
namespace faultproxy = testsupport::faultproxy;
namespace tokenservice = testsupport::tokenservice;
using faultproxy::Fault;
using faultproxy::FaultProxy;
using faultproxy::Rule;
using nlohmann::json;
using testsupport::RunResult;
using testsupport::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPushSucceeded[] = "successfully pushed the container";
constexpr char kUser[] = "pusher";
constexpr char kPassword[] = "p4ss";

enum class Outcome {
  kSucceeds,
  kFails,
  // The faults may land on one blob or be spread over several uploading at
  // once: either end is right, as long as it is one of the two.
  kEither,
};

// Which proxy a row's rule goes to.
enum class Target { kDestination, kTokenDestination, kTokenService, kMirror };

struct Row {
  std::string name;
  Target target;
  Rule rule;
  Outcome outcome;
  // Part of the "Error: " line when the row fails.
  std::string message;
  // Token lifetime for the row (token rows only); zero: the default.
  std::chrono::seconds token_lifetime{0};
  // The stall limit of the row's run.
  std::string stall_timeout = "1s";
  // The repository pushed to; empty: one of the row's own.
  std::string repo;
  // A text that standard error must not hold.
  std::string absent;
  // Extra environment of the row's run ("NAME=value").
  std::vector<std::string> env;
  // Rules armed beside `rule` in the same proxy.
  std::vector<Rule> more_rules;
  // Build the package (the push then runs while the archive is written)
  // into a temp folder of the row's own, instead of --skip-building.
  bool build = false;
};

std::string Hex(const std::string& digest) { return digest.substr(digest.find(':') + 1); }

class FaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_ = new Suite(); }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }

  // The proxies a row's requests pass: its own proxies in front of the
  // plain destination and the mirror (so that rows can run side by side),
  // and the one pair in front of the token registry and its token service
  // (whose address the registry names), used by one row at a time. A lane
  // pushes the first build from a temp folder of its own: a run holds its
  // temp folder for itself, also with --skip-building.
  struct Lane {
    FaultProxy* destination;
    FaultProxy* mirror;
    FaultProxy* token_destination;
    FaultProxy* token_service;
    std::string temp;
  };

  // Everything the rows share: the registries, the proxies, a built
  // archive and stored credentials.
  struct Suite {
    Suite() { ready = Init(); }

    bool Init() {
      auto mirror = testsupport::registry::Registry::Start();
      if (!mirror) return Fail("mirror: " + mirror.error().Message());
      this->mirror = std::move(*mirror);
      if (auto pushed = baseimages::Push(*this->mirror); !pushed) return Fail(pushed.error().Message());
      auto built = baseimages::Build();
      if (!built) return Fail(built.error().Message());
      json manifest = json::parse(testsupport::ReadFile(built->layout + "/blobs/sha256/" + Hex(built->linux_manifest)));
      base_layer = Hex(manifest["layers"][0]["digest"]);

      auto dest = testsupport::registry::Registry::Start();
      if (!dest) return Fail("destination: " + dest.error().Message());
      destination = std::move(*dest);

      auto tokens = tokenservice::TokenService::Start({.users = {{kUser, {.password = kPassword}}}});
      if (!tokens) return Fail(tokens.error().Message());
      token_service = std::move(*tokens);
      token_proxy = Proxy(token_service->HostPort());
      auto secure = testsupport::registry::Registry::Start(
          {.token_auth = token_service->RegistryAuth(token_proxy->url() + "/token")});
      if (!secure) return Fail("token registry: " + secure.error().Message());
      token_registry = std::move(*secure);

      mirror_proxy = Proxy(this->mirror->host());
      destination_proxy = Proxy(destination->host());
      token_destination_proxy = Proxy(token_registry->host());

      auto stored = testsupport::Run(
          {PODWRIGHT_BINARY, "auth", "-r", token_destination_proxy->host(), "-u", kUser, "-p", kPassword},
          {.env = {"HOME=" + home.path(), "DOCKER_CONFIG=" + home.Join(".docker")}});
      if (stored.exit_code != 0) return Fail("auth: " + stored.err);

      testsupport::MakeLinuxPackage(package.path());
      RunResult first = Run({"create", "--package", package.path(), "--tag", destination_proxy->host() + "/faults/seed:v1",
                             "--temp-folder", temp()});
      if (first.exit_code != 0) return Fail("the first build: " + first.err);
      return true;
    }

    static std::unique_ptr<FaultProxy> Proxy(const std::string& upstream) {
      auto p = FaultProxy::Start(upstream);
      EXPECT_TRUE(p) << p.error().Message();
      return p ? std::move(*p) : nullptr;
    }
    bool Fail(const std::string& why) {
      failure = why;
      return false;
    }

    std::string temp() const { return work.Join("temp"); }

    // A lane of its own for a worker running rows beside others.
    Lane NewLane() {
      std::lock_guard lock(lanes_mu);
      lane_proxies.push_back(Proxy(destination->host()));
      lane_proxies.push_back(Proxy(mirror->host()));
      // A copy of the first build, its record naming the copy's folder.
      const std::string folder = work.Join("temp-lane" + std::to_string(lane_proxies.size() / 2));
      std::filesystem::create_directories(folder);
      std::filesystem::copy_file(temp() + "/project.tar.gz", folder + "/project.tar.gz");
      std::string record = testsupport::ReadFile(temp() + "/result.json");
      for (size_t at = record.find(temp()); at != std::string::npos; at = record.find(temp(), at + folder.size())) {
        record.replace(at, temp().size(), folder);
      }
      testsupport::WriteFile(folder + "/result.json", record);
      return Lane{.destination = lane_proxies[lane_proxies.size() - 2].get(),
                  .mirror = lane_proxies.back().get(),
                  .token_destination = token_destination_proxy.get(),
                  .token_service = token_proxy.get(),
                  .temp = folder};
    }
    Lane MainLane() const {
      return Lane{destination_proxy.get(), mirror_proxy.get(), token_destination_proxy.get(), token_proxy.get(), temp()};
    }

    // The built program with a home of its own, the lane's mirror proxy
    // standing in for the public registry (which itself is unreachable: its
    // proxy refuses connections), short retry waits and a short stall limit.
    RunResult Run(std::vector<std::string> args, const FaultProxy* mirror_at = nullptr,
                  const std::string& stall_timeout = "1s", std::vector<std::string> env = {}) const {
      args.insert(args.begin(), PODWRIGHT_BINARY);
      env.push_back("PODWRIGHT_STALL_TIMEOUT=" + stall_timeout);
      return testsupport::Run(args, {.cwd = work.path(), .env = Environment(std::move(env), mirror_at)});
    }
    std::vector<std::string> Environment(std::vector<std::string> env, const FaultProxy* mirror_at = nullptr) const {
      env.push_back("HOME=" + home.path());
      env.push_back("DOCKER_CONFIG=" + home.Join(".docker"));
      env.push_back("XDG_RUNTIME_DIR=" + home.Join("run"));
      env.push_back("PODWRIGHT_REGISTRY_MIRROR=" + (mirror_at ? mirror_at : mirror_proxy.get())->host());
      env.push_back("PODWRIGHT_RETRY_BACKOFF=20ms");
      env.push_back("HTTPS_PROXY=http://127.0.0.1:1");
      for (const char* proxy : {"https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
        env.push_back(std::string(proxy) + "=");
      }
      env.insert(env.begin(), "PODWRIGHT_STALL_TIMEOUT=1s");  // entries given win
      return env;
    }

    std::string failure;
    bool ready = false;
    TempDir home, work, package;
    std::unique_ptr<testsupport::registry::Registry> mirror, destination, token_registry;
    std::unique_ptr<tokenservice::TokenService> token_service;
    std::unique_ptr<FaultProxy> token_proxy, mirror_proxy, destination_proxy, token_destination_proxy;
    std::mutex lanes_mu;
    std::vector<std::unique_ptr<FaultProxy>> lane_proxies;  // guarded by lanes_mu
    std::string base_layer;  // hex of the linux base image's first layer
  };

  void SetUp() override {
    ASSERT_NE(suite_, nullptr);
    ASSERT_TRUE(suite_->ready) << suite_->failure;
  }

  static FaultProxy& ProxyFor(const Lane& lane, Target t) {
    switch (t) {
      case Target::kDestination: return *lane.destination;
      case Target::kTokenDestination: return *lane.token_destination;
      case Target::kTokenService: return *lane.token_service;
      case Target::kMirror: return *lane.mirror;
    }
    return *lane.destination;
  }

  // The requests a proxy saw, one a line, for failure messages.
  static std::string Describe(const std::vector<faultproxy::Event>& events) {
    std::string out;
    for (const auto& e : events) {
      out += fmt::format("{} {} -> {} {}\n", e.method, e.target.substr(0, 90), faultproxy::FaultName(e.fault), e.status);
    }
    return out;
  }

  // The image at ref (on the registry itself, not its proxy) read with
  // skopeo: its configuration's entry point, and a copy to an OCI layout,
  // which verifies every blob's digest.
  static void ExpectComplete(const std::string& ref, bool tokens) {
    std::vector<std::string> auth = {"--src-tls-verify=false"};
    if (tokens) auth.insert(auth.end(), {"--src-creds", std::string(kUser) + ":" + kPassword});
    std::vector<std::string> inspect = {testsupport::kSkopeo, "inspect", "--tls-verify=false", "--config"};
    if (tokens) inspect.insert(inspect.end(), {"--creds", std::string(kUser) + ":" + kPassword});
    inspect.push_back("docker://" + ref);
    auto config = testsupport::RunProgram(inspect);
    ASSERT_TRUE(config) << config.error().Message();
    EXPECT_EQ(json::parse(*config)["config"]["Entrypoint"],
              (std::vector<std::string>{"/usr/bin/entrypoint.sh", "/opt/project/Game.sh"}));
    TempDir oci;
    std::vector<std::string> copy = {testsupport::kSkopeo, "copy", "-q"};
    copy.insert(copy.end(), auth.begin(), auth.end());
    copy.insert(copy.end(), {"docker://" + ref, "oci:" + oci.path() + ":x"});
    auto copied = testsupport::RunProgram(copy);
    EXPECT_TRUE(copied) << copied.error().Message();
  }

  // Runs one row: `create --skip-building` of the built archive to a
  // repository of its own, with the row's rule armed in the lane's proxy.
  // Rows that use the token pair must not run beside each other.
  static void RunRow(const Row& row, int index, const Lane& lane) {
    SCOPED_TRACE(row.name);
    const bool tokens = row.target == Target::kTokenDestination || row.target == Target::kTokenService;
    std::vector<Target> used = {Target::kDestination, Target::kMirror};
    if (tokens) used = {Target::kTokenDestination, Target::kTokenService, Target::kMirror};
    for (Target t : used) ProxyFor(lane, t).Reset();
    FaultProxy& destination = tokens ? *lane.token_destination : *lane.destination;
    const testsupport::registry::Registry& registry = tokens ? *suite_->token_registry : *suite_->destination;
    tokenservice::Behaviour usual = suite_->token_service->behaviour();
    if (row.token_lifetime.count() != 0) {
      tokenservice::Behaviour b = usual;
      b.token_lifetime = row.token_lifetime;
      suite_->token_service->SetBehaviour(b);
    }
    ProxyFor(lane, row.target).Add(row.rule);
    for (const Rule& more : row.more_rules) ProxyFor(lane, row.target).Add(more);
    const std::string repo = row.repo.empty() ? fmt::format("faults/row{}", index) : row.repo;

    const auto start = std::chrono::steady_clock::now();
    const std::string temp = row.build ? fmt::format("{}-build{}", lane.temp, index) : lane.temp;
    std::vector<std::string> args = {"create", "--temp-folder", temp, "--tag", destination.host() + "/" + repo + ":v1"};
    if (row.build) {
      args.insert(args.end(), {"--package", suite_->package.path()});
    } else {
      args.push_back("--skip-building");
    }
    RunResult r = suite_->Run(args, lane.mirror, row.stall_timeout, row.env);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const std::vector<faultproxy::Event> faults = ProxyFor(lane, row.target).Faults();
    const std::string seen = Describe(ProxyFor(lane, row.target).Events());
    for (Target t : used) ProxyFor(lane, t).Reset();
    if (row.token_lifetime.count() != 0) suite_->token_service->SetBehaviour(usual);

    EXPECT_FALSE(faults.empty()) << "the rule (" << row.rule.method << " " << row.rule.path << " "
                                 << faultproxy::FaultName(row.rule.fault) << ") never applied:\n"
                                 << seen;
    const bool succeeded = r.exit_code == 0;
    std::string error_line;
    if (size_t at = r.err.find("Error: "); at != std::string::npos) {
      error_line = r.err.substr(at, r.err.find('\n', at) - at);
    }
    std::printf("[ fault row ] %-48s %zu fault(s), %5lld ms: %s\n", row.name.c_str(), faults.size(),
                static_cast<long long>(took.count()),
                succeeded ? "succeeded after retry" : ("failed: " + error_line).c_str());

    if (row.outcome == Outcome::kSucceeds) {
      EXPECT_TRUE(succeeded) << r.err << seen;
    } else if (row.outcome == Outcome::kFails) {
      EXPECT_FALSE(succeeded) << r.err;
    }
    if (succeeded) {
      EXPECT_TRUE(r.err.ends_with(std::string(kPushSucceeded) + "\n")) << r.err;
      ExpectComplete(registry.host() + "/" + repo + ":v1", tokens);
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_THAT(r.err, Not(HasSubstr(kPushSucceeded)));
      EXPECT_THAT(error_line, HasSubstr(row.message)) << r.err;
    }
    // Nothing a registry says reaches the terminal raw.
    EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;
    if (!row.absent.empty()) {
      EXPECT_THAT(r.err, Not(HasSubstr(row.absent)));
    }
    // A build stopped by a registry failure before its archive was complete
    // has no record to push again (and one stopped before the archive began,
    // no archive).
    if (!row.build || succeeded) {
      EXPECT_TRUE(std::filesystem::exists(temp + "/project.tar.gz"));
      EXPECT_TRUE(std::filesystem::exists(temp + "/result.json"));
    }
  }

  // Runs groups of rows on `workers` threads, each group on one lane of
  // its own, one row after another.
  static void RunGroups(const std::vector<std::vector<Row>>& groups, int first_index, int workers) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        const Lane lane = suite_->NewLane();
        for (size_t g = next++; g < groups.size(); g = next++) {
          for (size_t i = 0; i < groups[g].size(); ++i) {
            RunRow(groups[g][i], first_index + static_cast<int>(g * 100 + i), lane);
          }
        }
        (void)w;
      });
    }
    for (std::thread& t : threads) t.join();
  }

  static Suite* suite_;
};

FaultsTest::Suite* FaultsTest::suite_ = nullptr;

// The message of a status that ends a push: requests repeated as a whole
// attempt keep the body of the last answer, those that the retrying
// transport repeats lose it, and a HEAD answer never has one.
std::string StatusMessage(int status, const std::string& method, bool transport_retried) {
  const std::string text = fmt::format("unexpected status code {} {}", status, platform::http::StatusText(status));
  if (method == "HEAD") return text + " (HEAD responses have no body, use GET for details)";
  if (transport_retried) return text;
  if (status == 503) return "UNAVAILABLE: service unavailable";
  return text + ": " + std::string(platform::http::StatusText(status));
}

TEST_F(FaultsTest, StatusBurstsOnEveryStepOfAPush) {
  struct Step {
    const char* name;
    Target target;
    std::string method;
    std::string path;
    // Whether the faults all land on one request (and its retries), so that
    // three or more exhaust them; otherwise they may be spread over blobs.
    bool single;
    bool transport_retried;
  };
  const std::string& layer = suite_->base_layer;
  const Step steps[] = {
      {"HEAD blob", Target::kDestination, "HEAD", "/blobs/sha256:" + layer, true, false},
      {"POST upload", Target::kDestination, "POST", "/blobs/uploads/$", false, false},
      {"PATCH", Target::kDestination, "PATCH", "/blobs/uploads/", false, false},
      {"commit PUT", Target::kDestination, "PUT", "/blobs/uploads/.*digest=sha256%3A" + layer, true, false},
      {"manifest PUT", Target::kDestination, "PUT", "/manifests/v1$", true, false},
      {"manifest GET", Target::kMirror, "GET", "/manifests/linux$", true, true},
      {"token GET", Target::kTokenService, "GET", "^/token", true, true},
  };
  // One group per step; the token step is the only one to use the token pair.
  std::vector<std::vector<Row>> groups;
  for (const Step& step : steps) {
    std::vector<Row>& rows = groups.emplace_back();
    for (int status : {503, 502}) {
      for (int count = 1; count <= 4; ++count) {
        Row row{.name = fmt::format("{} {} x{}", step.name, status, count),
                .target = step.target,
                .rule = {.method = step.method, .path = step.path, .count = count, .status = status}};
        row.outcome = count <= 2 ? Outcome::kSucceeds : step.single ? Outcome::kFails : Outcome::kEither;
        row.message = StatusMessage(status, step.method, step.transport_retried);
        rows.push_back(std::move(row));
      }
    }
  }
  RunGroups(groups, 1000, 3);
}

TEST_F(FaultsTest, BrokenConnectionsAndBodies) {
  const std::string layer_blob = "/v2/vantorel/quorvane-base/blobs/sha256:" + suite_->base_layer + "$";
  const Row rows[] = {
      {"upload: reset in the middle of a PATCH body", Target::kDestination,
       {.method = "PATCH", .path = "/blobs/uploads/", .fault = Fault::kResetRequest, .bytes = 16}, Outcome::kSucceeds},
      {"download: reset in the middle of a blob", Target::kMirror,
       {.method = "GET", .path = layer_blob, .fault = Fault::kResetResponse, .bytes = 16}, Outcome::kSucceeds},
      {"download: blob cut short", Target::kMirror,
       {.method = "GET", .path = layer_blob, .fault = Fault::kCutShort, .bytes = 16}, Outcome::kSucceeds},
      {"download: wrong bytes", Target::kMirror,
       {.method = "GET", .path = layer_blob, .fault = Fault::kCorrupt, .bytes = 40}, Outcome::kFails,
       "error verifying sha256 checksum after reading"},
      {"download: stops sending in the middle of a blob", Target::kMirror,
       {.method = "GET", .path = layer_blob, .fault = Fault::kStall, .bytes = 16}, Outcome::kSucceeds},
      {"registry accepts and never answers, once", Target::kDestination,
       {.method = "PUT", .path = "/manifests/v1$", .fault = Fault::kNoAnswer}, Outcome::kSucceeds},
      {"registry accepts and never answers, always", Target::kDestination,
       {.method = "HEAD", .count = 0, .fault = Fault::kNoAnswer}, Outcome::kFails,
       "transfer stalled: no data sent or received for 1s"},
  };
  std::vector<std::vector<Row>> groups;
  for (const Row& row : rows) groups.push_back({row});
  RunGroups(groups, 2000, 3);
}

// Uploads that break go on from the registry's offset where it can say,
// and start over where it cannot; refused bodies are sent in chunks.
TEST_F(FaultsTest, UploadsThatBreakGoOnOrStartOver) {
  const std::string blob_unknown = R"({"errors":[{"code":"BLOB_UPLOAD_UNKNOWN","message":"blob upload unknown"}]})";
  const Rule break_at_300{.method = "PATCH", .fault = Fault::kBreakUpload, .bytes = 300};
  const Row rows[] = {
      {"upload: breaks after 300 and 900 bytes across requests", Target::kDestination, break_at_300,
       Outcome::kSucceeds, "", {}, "1s", "", "", {}, {{.method = "PATCH", .fault = Fault::kBreakUpload, .bytes = 900}}},
      {"upload: breaks after 300 and 900 bytes, buffering front, 256-byte chunks", Target::kDestination,
       {.method = "PATCH", .fault = Fault::kBreakUpload, .bytes = 300, .forward_cut = false}, Outcome::kSucceeds, "",
       {}, "1s", "", "", {"PODWRIGHT_UPLOAD_CHUNK_SIZE=256"},
       {{.method = "PATCH", .fault = Fault::kBreakUpload, .bytes = 900, .forward_cut = false}}},
      {"upload: session forgotten (404 to the status GET)", Target::kDestination, break_at_300, Outcome::kSucceeds, "",
       {}, "1s", "", "", {}, {{.method = "GET", .path = "/blobs/uploads/", .status = 404, .body = blob_unknown}}},
      {"upload: commit applied, its answer lost", Target::kDestination,
       {.method = "PUT", .path = "/blobs/uploads/.*digest=", .fault = Fault::kResetResponse, .bytes = -1},
       Outcome::kSucceeds},
      {"upload: 416 to a PATCH", Target::kDestination, {.method = "PATCH", .status = 416, .body = "range"},
       Outcome::kSucceeds},
      {"upload: 413 above 512 bytes", Target::kDestination,
       {.method = "PATCH", .count = 0, .fault = Fault::kTooLarge, .bytes = 512}, Outcome::kSucceeds},
      {"upload: 413 to every body", Target::kDestination,
       {.method = "PATCH", .count = 0, .fault = Fault::kTooLarge, .bytes = 0}, Outcome::kFails,
       "SIZE_INVALID: request entity too large"},
      {"upload: a slow link (200 kB/s)", Target::kDestination,
       {.method = "PATCH", .count = 0, .fault = Fault::kSlow, .bytes = 200000}, Outcome::kSucceeds},
  };
  std::vector<std::vector<Row>> groups;
  for (const Row& row : rows) groups.push_back({row});
  RunGroups(groups, 3000, 3);  // repositories apart from HostileRegistry's 4000s
}

// The push beside the archive (a build, not --skip-building) under faults
// at its start (the base image, the first upload request), in its middle
// (the project layer's body) and at its end (the commit, the manifest).
TEST_F(FaultsTest, FaultsWhileTheArchiveIsWritten) {
  const std::string manifests = "/manifests/linux$";
  const Row rows[] = {
      {"build: base manifest refused (before the archive)", Target::kMirror,
       {.method = "GET", .path = manifests, .count = 0, .status = 404, .body = "not here"}, Outcome::kFails, ""},
      {"build: upload POST 503 once", Target::kDestination,
       {.method = "POST", .path = "/blobs/uploads/$", .count = 1}, Outcome::kSucceeds},
      {"build: upload POST 503 always", Target::kDestination,
       {.method = "POST", .path = "/blobs/uploads/$", .count = 0}, Outcome::kFails, "UNAVAILABLE"},
      {"build: reset in the middle of a PATCH body", Target::kDestination,
       {.method = "PATCH", .fault = Fault::kResetRequest, .bytes = 16}, Outcome::kSucceeds},
      {"build: PATCH 503 always", Target::kDestination,
       {.method = "PATCH", .count = 0}, Outcome::kFails, "UNAVAILABLE"},
      {"build: 413 above 512 bytes", Target::kDestination,
       {.method = "PATCH", .count = 0, .fault = Fault::kTooLarge, .bytes = 512}, Outcome::kSucceeds},
      {"build: a slow link (200 kB/s)", Target::kDestination,
       {.method = "PATCH", .count = 0, .fault = Fault::kSlow, .bytes = 200000}, Outcome::kSucceeds},
      {"build: commit applied, its answer lost", Target::kDestination,
       {.method = "PUT", .path = "/blobs/uploads/.*digest=", .fault = Fault::kResetResponse, .bytes = -1},
       Outcome::kSucceeds},
      {"build: commit 503 always", Target::kDestination,
       {.method = "PUT", .path = "/blobs/uploads/", .count = 0}, Outcome::kFails, "UNAVAILABLE"},
      {"build: manifest PUT 503 always", Target::kDestination,
       {.method = "PUT", .path = "/manifests/v1$", .count = 0}, Outcome::kFails, "UNAVAILABLE"},
  };
  std::vector<std::vector<Row>> groups;
  for (Row row : rows) {
    row.build = true;
    groups.push_back({row});
  }
  RunGroups(groups, 5000, 3);
}

TEST_F(FaultsTest, TokensRefusedInTheMiddleOfAPush) {
  const std::string challenge =
      fmt::format(R"(Bearer realm="{}/token",service="{}",scope="repository:faults/extra:pull")",
                  suite_->token_proxy->url(), suite_->token_service->service());
  const Row rows[] = {
      {"401 with a new scope in the middle of a push", Target::kTokenDestination,
       {.method = "PATCH", .path = "/blobs/uploads/", .status = 401, .www_authenticate = challenge},
       Outcome::kSucceeds},
      // Tokens that docker-registry accepts for one to two seconds; the
      // delayed PATCH reaches it with an expired one.
      {"token expires in the middle of a push", Target::kTokenDestination,
       {.method = "PATCH", .path = "/blobs/uploads/", .fault = Fault::kDelay, .delay = std::chrono::milliseconds(2500)},
       Outcome::kSucceeds, "", std::chrono::seconds(-58), "10s"},
  };
  int index = 300;
  for (const Row& row : rows) {
    suite_->token_service->ClearRequests();
    RunRow(row, ++index, suite_->MainLane());
    bool new_scope = false;
    for (const auto& req : suite_->token_service->Requests()) {
      for (const auto& scope : req.scopes) new_scope |= scope == "repository:faults/extra:pull";
    }
    if (!row.rule.www_authenticate.empty()) {
      EXPECT_TRUE(new_scope);
    }
    if (row.rule.fault == Fault::kDelay) {
      // The token service was asked again after the registry refused the token.
      EXPECT_GE(suite_->token_service->RequestCount(), 2u);
    }
  }
}

// A registry, or whoever alters its plain-http traffic, answering in hostile
// ways: the push fails with a clear message, or succeeds without waiting on
// what it does not need; nothing it says reaches the terminal raw.
TEST_F(FaultsTest, HostileRegistry) {
  const std::string escapes = "\x1b]0;PWNED\x07\x1b[2J\x1b[31mRED\x1b[0m\rOVER";
  const std::string escaped = R"(\x1b]0;PWNED\x07\x1b[2J\x1b[31mRED\x1b[0m\rOVER)";
  const std::string huge_header(1 << 20, 'a');
  std::vector<Row> rows;
  // The tag already holds the image; followed as a GET, the redirect read
  // it back and the push was reported a success.
  for (int code : {301, 302, 303}) {
    rows.push_back({fmt::format("manifest PUT redirected with {} to itself", code), Target::kDestination,
                    {.method = "PUT", .path = "/manifests/v1$", .count = 0, .status = code,
                     .headers = {{"Location", "/v2/faults/seed/manifests/v1"}}},
                    Outcome::kFails,
                    fmt::format("refusing to follow a {} {} redirect of a PUT request", code,
                                platform::http::StatusText(code)),
                    {}, "1s", "faults/seed"});
  }
  rows.push_back({"version check answered with a body that never ends", Target::kDestination,
                  {.method = "GET", .path = "^/v2/$", .count = 0, .fault = Fault::kEndless, .status = 200},
                  Outcome::kSucceeds});
  rows.push_back({"plain error body with escape sequences", Target::kDestination,
                  {.method = "POST", .path = "/blobs/uploads/$", .count = 0, .status = 400,
                   .body = "plain error " + escapes},
                  Outcome::kFails, "unexpected status code 400 Bad Request: plain error " + escaped});
  rows.push_back({"JSON error with escape sequences", Target::kDestination,
                  {.method = "POST", .path = "/blobs/uploads/$", .count = 0, .status = 400,
                   .body = R"({"errors":[{"code":"DENIED\u001b[2J","message":"no\r","detail":"\u0007"}]})"},
                  Outcome::kFails, R"(DENIED\x1b[2J: no\r; \x07)"});
  rows.push_back({"error body of 1 MiB", Target::kDestination,
                  {.method = "POST", .path = "/blobs/uploads/$", .count = 0, .status = 400,
                   .body = std::string(1 << 20, 'x')},
                  Outcome::kFails, std::string(100, 'x') + " [error body truncated after 4096 bytes]", {}, "1s", "",
                  std::string(4097, 'x')});
  rows.push_back({"WWW-Authenticate of 1 MiB", Target::kDestination,
                  {.method = "GET", .path = "^/v2/$", .count = 0, .status = 401,
                   .www_authenticate = "Bearer realm=\"" + huge_header + "\""},
                  Outcome::kFails, "response header too large"});
  rows.push_back({"Location of 1 MiB", Target::kDestination,
                  {.method = "POST", .path = "/blobs/uploads/$", .count = 0, .status = 202,
                   .headers = {{"Location", "/" + huge_header}}},
                  Outcome::kFails, "response header too large"});
  rows.push_back({"Location with escape sequences", Target::kDestination,
                  {.method = "POST", .path = "/blobs/uploads/$", .count = 0, .status = 202,
                   .headers = {{"Location", "/up\x1b]0;PWNED\x07"}}},
                  Outcome::kFails, "\\x1b]0;PWNED\\x07"});
  rows.push_back({"answer trickles a byte at a time", Target::kDestination,
                  {.method = "POST", .path = "/blobs/uploads/$", .count = 0, .fault = Fault::kTrickle, .status = 400,
                   .body = std::string(64, ' '), .delay = std::chrono::milliseconds(250)},
                  Outcome::kFails, "transfer too slow: fewer than 1024 bytes per second for 1s", {}, "1s", "", "",
                  {"PODWRIGHT_LOW_SPEED_TIME=1s"}});
  std::vector<std::vector<Row>> groups;
  // The redirect rows share their tag: one after another.
  groups.push_back({rows[0], rows[1], rows[2]});
  for (size_t i = 3; i < rows.size(); ++i) groups.push_back({rows[i]});
  RunGroups(groups, 4000, 3);

  const Row token_rows[] = {
      {"token answer without a token but with a refresh token", Target::kTokenService,
       {.method = "GET", .path = "^/token", .count = 0, .status = 200,
        .body = R"({"refresh_token":"SECRET-REFRESH","expires_in":300,"note":")" + std::string("\\u001b[2J") + "\"}"},
       Outcome::kFails, "no token in bearer response:", {}, "1s", "", "SECRET-REFRESH"},
      {"token service error with escape sequences", Target::kTokenService,
       {.method = "GET", .path = "^/token", .count = 0, .status = 401, .body = "denied " + escapes},
       Outcome::kFails, "unexpected status code 401 Unauthorized: denied " + escaped},
  };
  int index = 4500;
  for (const Row& row : token_rows) RunRow(row, ++index, suite_->MainLane());
}

TEST_F(FaultsTest, InterruptEndsAStalledPushPromptly) {
  FaultProxy& destination = *suite_->destination_proxy;
  destination.Reset();
  destination.Add({.method = "PATCH", .count = 0, .fault = Fault::kNoAnswer});
  const std::string result_json = suite_->temp() + "/result.json";
  const std::string archive = suite_->temp() + "/project.tar.gz";
  const auto archive_time = std::filesystem::last_write_time(archive);

  // The default stall limit (minutes), so that only the interrupt ends it.
  std::vector<std::string> env = suite_->Environment({"PODWRIGHT_STALL_TIMEOUT="});
  auto child = testsupport::Start({PODWRIGHT_BINARY, "create", "--skip-building", "--temp-folder", suite_->temp(),
                                   "--tag", destination.host() + "/faults/interrupted:v1"},
                                  {.cwd = suite_->work.path(), .env = env});
  // Wait until an upload hangs in the proxy.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (destination.Faults().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(destination.Faults().empty()) << "no upload reached the proxy";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  child->Signal(SIGINT);
  const auto signalled = std::chrono::steady_clock::now();
  std::optional<RunResult> r = child->Wait(std::chrono::seconds(20));
  destination.Reset();
  ASSERT_TRUE(r) << "still running 20 s after SIGINT";
  std::printf("[ interrupt ] ended %lld ms after SIGINT\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - signalled)
                                         .count()));
  EXPECT_EQ(r->signal, 0);
  EXPECT_EQ(r->exit_code, 1) << r->err;
  EXPECT_THAT(r->err, HasSubstr("Error: interrupted: ")) << r->err;
  EXPECT_THAT(r->err, HasSubstr("context canceled")) << r->err;
  EXPECT_THAT(r->err, Not(HasSubstr(kPushSucceeded)));
  EXPECT_TRUE(std::filesystem::exists(result_json));
  EXPECT_EQ(std::filesystem::last_write_time(archive), archive_time);
}

// The same for a build whose upload hangs while the archive is written:
// once the archive is complete (result.json written), Ctrl-C cancels the
// push beside it and the run ends with the interrupt.
TEST_F(FaultsTest, InterruptEndsAPushBesideTheArchive) {
  FaultProxy& destination = *suite_->destination_proxy;
  destination.Reset();
  destination.Add({.method = "PATCH", .count = 0, .fault = Fault::kNoAnswer});
  TempDir temp;
  const std::string result_json = temp.Join("result.json");
  std::vector<std::string> env = suite_->Environment({"PODWRIGHT_STALL_TIMEOUT="});
  auto child = testsupport::Start({PODWRIGHT_BINARY, "create", "--package", suite_->package.path(), "--temp-folder",
                                   temp.path(), "--tag", destination.host() + "/faults/interrupted-build:v1"},
                                  {.cwd = suite_->work.path(), .env = env});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((destination.Faults().empty() || !std::filesystem::exists(result_json)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(destination.Faults().empty()) << "no upload reached the proxy";
  ASSERT_TRUE(std::filesystem::exists(result_json));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  child->Signal(SIGINT);
  std::optional<RunResult> r = child->Wait(std::chrono::seconds(20));
  destination.Reset();
  ASSERT_TRUE(r) << "still running 20 s after SIGINT";
  EXPECT_EQ(r->signal, 0);
  EXPECT_EQ(r->exit_code, 1) << r->err;
  EXPECT_THAT(r->err, HasSubstr("Pushing Container to registry ")) << r->err;
  EXPECT_THAT(r->err, HasSubstr("Error: interrupted: ")) << r->err;
  EXPECT_THAT(r->err, Not(HasSubstr(kPushSucceeded)));
  EXPECT_TRUE(std::filesystem::exists(temp.Join("project.tar.gz")));
}

}  // namespace
}  // namespace cmd
