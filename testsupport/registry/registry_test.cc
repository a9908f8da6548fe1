/*
 * Tests the registry fixture end to end. A server with basic authentication starts, answers its
 * probe and, once its object goes out of scope, leaves neither a process nor a directory behind. A
 * missing binary makes Start fail. External tools can push to a running server and read back from
 * it.
 */
#include "testsupport/registry/registry.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "testsupport/common/common.h"

namespace testsupport::registry {
namespace {

TEST(RegistryFixtureTest, StartsAnswersAndStopsItsOwnProcess) {
  pid_t pid;
  std::string dir;
  {
    auto reg = Registry::Start({.username = "me", .password = "secret"});
    ASSERT_TRUE(reg) << reg.error().Message();
    // pid and dir are copied out inside the block so they can still be checked after the
    // destructor has run at the closing brace.
    pid = (*reg)->pid();
    dir = (*reg)->dir();
    EXPECT_GT(pid, 0);
    // Signal 0 sends nothing; a return of 0 only shows that a process with this pid exists.
    EXPECT_EQ(kill(pid, 0), 0);
    EXPECT_EQ((*reg)->url(), "http://127.0.0.1:" + std::to_string((*reg)->port()));
    EXPECT_NE((*reg)->Log().find("/v2/"), std::string::npos) << "the readiness probe reached the server";
  }
  // Reaped (no zombie left under this pid) and cleaned up.
  EXPECT_EQ(kill(pid, 0), -1);
  // ESRCH shows the child was reaped as well as stopped, since an unreaped zombie still answers
  // kill(pid, 0).
  EXPECT_EQ(errno, ESRCH);
  struct stat st;
  // stat failing shows the destructor removed the temporary directory.
  EXPECT_NE(stat(dir.c_str(), &st), 0);
}

TEST(RegistryFixtureTest, MissingBinaryFails) {
  auto reg = Registry::Start({.start_timeout = std::chrono::milliseconds(2000), .binary = "/nonexistent/registry"});
  ASSERT_FALSE(reg);
  // The test expects Start to report a child that ended before answering its probe.
  EXPECT_NE(reg.error().Message().find("exited at start"), std::string::npos) << reg.error().Message();
}

// The recipe for cross-checks with independent clients: umoci makes an
// image, skopeo pushes it to the fixture and reads it back.
TEST(RegistryFixtureTest, ServesSkopeo) {
  auto reg = Registry::Start();
  ASSERT_TRUE(reg) << reg.error().Message();
  // The OCI layout lives inside the fixture's directory, so the destructor removes it too.
  const std::string layout = (*reg)->dir() + "/oci";
  ASSERT_TRUE(RunProgram({"/usr/bin/umoci", "init", "--layout", layout}));
  ASSERT_TRUE(RunProgram({"/usr/bin/umoci", "new", "--image", layout + ":latest"}));
  const std::string ref = "docker://" + (*reg)->host() + "/team/app:v1";
  auto copied = RunProgram({"/usr/bin/skopeo", "copy", "--dest-tls-verify=false", "oci:" + layout + ":latest", ref});
  ASSERT_TRUE(copied) << copied.error().Message();
  auto tags = RunProgram({"/usr/bin/skopeo", "list-tags", "--tls-verify=false", "docker://" + (*reg)->host() + "/team/app"});
  ASSERT_TRUE(tags) << tags.error().Message();
  EXPECT_NE(tags->find("\"v1\""), std::string::npos) << *tags;

  // A repository that was never pushed makes skopeo fail, checking that RunProgram turns a failing
  // program into an error.
  auto failed = RunProgram({"/usr/bin/skopeo", "inspect", "--tls-verify=false", "docker://" + (*reg)->host() + "/no/such"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("skopeo failed"), std::string::npos) << failed.error().Message();
}

}  // namespace
}  // namespace testsupport::registry
