#include "testsupport/registry/registry.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace testsupport::registry {
namespace {

TEST(RegistryFixtureTest, StartsAnswersAndStopsItsOwnProcess) {
  pid_t pid;
  std::string dir;
  {
    auto reg = Registry::Start({.username = "me", .password = "secret"});
    ASSERT_TRUE(reg) << reg.error().Message();
    pid = (*reg)->pid();
    dir = (*reg)->dir();
    EXPECT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), 0);
    EXPECT_EQ((*reg)->url(), "http://127.0.0.1:" + std::to_string((*reg)->port()));
    EXPECT_NE((*reg)->Log().find("/v2/"), std::string::npos) << "the readiness probe reached the server";
  }
  // Reaped (no zombie left under this pid) and cleaned up.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  struct stat st;
  EXPECT_NE(stat(dir.c_str(), &st), 0);
}

TEST(RegistryFixtureTest, MissingBinaryFails) {
  auto reg = Registry::Start({.start_timeout = std::chrono::milliseconds(2000), .binary = "/nonexistent/registry"});
  ASSERT_FALSE(reg);
  EXPECT_NE(reg.error().Message().find("exited at start"), std::string::npos) << reg.error().Message();
}

}  // namespace
}  // namespace testsupport::registry
