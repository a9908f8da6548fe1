// Many create runs at once, as a build farm starts them: small packages of
// their own pushed into two repositories of one docker-registry, all on the
// same base image (read from a mirror, so every run uploads the base layers
// too), round after round. Every run must succeed and every image must be
// complete (skopeo copies it, checking each digest).
//
// A round of 16 runs takes about a minute on a busy two-core machine, too
// long for the normal test run: the test runs only when
// PODWRIGHT_STRESS_ROUNDS is set (scripts/stress.sh sets it), with
// PODWRIGHT_STRESS_RUNS runs per round (default 16). One "[ stress ]" line
// per round gives the outcomes. PODWRIGHT_STRESS_BINARY runs another build
// of the program (an earlier one, to compare).
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/env.h"
#include "testsupport/baseimages/baseimages.h"
#include "testsupport/common/common.h"
#include "testsupport/common/peers.h"
#include "testsupport/packages/packages.h"
#include "testsupport/registry/registry.h"

namespace cmd {
namespace {

using testsupport::TempDir;

int EnvCount(const char* name, int fallback) {
  const std::optional<std::string> value = platform::Getenv(name);
  if (!value || value->empty()) return fallback;
  const int n = std::atoi(value->c_str());
  return n > 0 ? n : fallback;
}

// The reason a run failed, in a few words: its last "Error:" line, shortened.
std::string FailureReason(const testsupport::RunResult& r) {
  if (r.signal != 0) return "signal " + std::to_string(r.signal);
  std::string last;
  size_t start = 0;
  while (start < r.err.size()) {
    size_t end = r.err.find('\n', start);
    if (end == std::string::npos) end = r.err.size();
    std::string line = r.err.substr(start, end - start);
    if (line.starts_with("Error:")) last = line;
    start = end + 1;
  }
  for (const char* code : {"MANIFEST_BLOB_UNKNOWN", "BLOB_UNKNOWN", "DIGEST_INVALID", "BLOB_UPLOAD_UNKNOWN"}) {
    if (last.find(code) != std::string::npos) return code;
  }
  if (last.empty()) return "exit status " + std::to_string(r.exit_code);
  return last.substr(0, 120);
}

TEST(CreateStressTest, ConcurrentRunsIntoTwoRepositoriesOnOneBase) {
  const int rounds = EnvCount("PODWRIGHT_STRESS_ROUNDS", 0);
  if (rounds == 0) GTEST_SKIP() << "a stress test of about a minute a round: scripts/stress.sh runs it";
  const int runs = EnvCount("PODWRIGHT_STRESS_RUNS", 16);
  const std::string binary = platform::Getenv("PODWRIGHT_STRESS_BINARY").value_or(PODWRIGHT_BINARY);

  auto mirror = testsupport::registry::Registry::Start();
  ASSERT_TRUE(mirror) << mirror.error().Message();
  ASSERT_TRUE(testsupport::baseimages::Push(**mirror));
  auto dest = testsupport::registry::Registry::Start();
  ASSERT_TRUE(dest) << dest.error().Message();

  TempDir home, work;
  std::vector<std::string> env = {
      "HOME=" + home.path(), "DOCKER_CONFIG=" + home.Join(".docker"), "XDG_RUNTIME_DIR=" + home.Join("run"),
      "PODWRIGHT_REGISTRY_MIRROR=" + (*mirror)->host()};
  for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    env.push_back(std::string(proxy) + "=");
  }

  // Manifest stores the registry refused so far (a pushing client may store
  // again after one).
  auto refused_stores = [&] {
    int n = 0;
    for (const auto& r : (*dest)->Requests()) {
      if (r.method == "PUT" && r.uri.find("/manifests/") != std::string::npos && r.status >= 400) ++n;
    }
    return n;
  };
  int failed_runs = 0, refused_before = 0;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    struct Run {
      std::string tag;
      std::unique_ptr<testsupport::Child> child;
    };
    std::vector<Run> started;
    for (int i = 0; i < runs; ++i) {
      const std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
      const std::string pkg = work.Join("pkg-" + id);
      testsupport::MakeLinuxPackage(pkg);
      testsupport::WriteFile(pkg + "/Game/Content/" + id + ".txt", "the package of run " + id + "\n");
      const std::string tag = (*dest)->host() + (i % 2 == 0 ? "/farm/game-a:" : "/farm/game-b:") + id;
      started.push_back({tag, nullptr});
    }
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
      const std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
      started[i].child = testsupport::Start({binary, "create", "--package", work.Join("pkg-" + id), "--tag",
                                             started[i].tag, "--temp-folder", work.Join("temp-" + id)},
                                            {.cwd = work.path(), .env = env});
    }

    std::map<std::string, int> outcomes;
    std::vector<std::string> pushed;
    for (Run& run : started) {
      std::optional<testsupport::RunResult> r = run.child->Wait(std::chrono::minutes(5));
      ASSERT_TRUE(r) << run.tag << " still runs after 5 minutes";
      if (r->exit_code == 0) {
        ++outcomes["ok"];
        pushed.push_back(run.tag);
      } else {
        ++outcomes[FailureReason(*r)];
        ADD_FAILURE() << run.tag << " failed:\n" << r->err;
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    int incomplete = 0;
    for (const std::string& tag : pushed) {
      TempDir oci;
      auto copied = testsupport::RunProgram(
          {testsupport::kSkopeo, "copy", "-q", "--src-tls-verify=false", "docker://" + tag, "oci:" + oci.path() + ":x"});
      if (!copied) {
        ++incomplete;
        ADD_FAILURE() << tag << " is not complete: " << copied.error().Message();
      }
    }

    std::string table;
    for (const auto& [outcome, n] : outcomes) table += " " + outcome + "=" + std::to_string(n);
    const int refused = refused_stores();
    std::printf("[ stress ] round %d: %d runs in %.1f s:%s; manifest stores refused: %d; images complete: %d/%zu\n",
                round, runs, seconds, table.c_str(), refused - refused_before,
                static_cast<int>(pushed.size()) - incomplete, pushed.size());
    refused_before = refused;
    std::fflush(stdout);
    failed_runs += runs - outcomes["ok"];
  }
  EXPECT_EQ(failed_runs, 0);
}

}  // namespace
}  // namespace cmd
