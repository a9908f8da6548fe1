/*
 * Checks AttachLibraryLogs against stubbed environment values. Each case attaches, checks which of
 * the three sinks are enabled, writes one warning and compares the captured text, then detaches so
 * that the next case starts with no sinks attached.
 */
#include "cmd/library_log.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quarrystack/logs/logs.h"

namespace cmd {
namespace {

namespace logs = quarrystack::logs;

TEST(LibraryLogTest, TheVariableChoosesTheSinks) {
  struct Case {
    std::optional<std::string> value;
    bool warn, progress, debug;
  };
  const Case cases[] = {
      {std::nullopt, false, false, false},
      {"", false, false, false},
      {"off", false, false, false},
      {"warn", true, false, false},
      {"debug", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    platform::io::StringWriter out;
    // The lambda ignores the variable name and returns the case's value, with nullopt standing for
    // an unset variable.
    ASSERT_TRUE(AttachLibraryLogs([&](std::string_view) { return c.value; }, out));
    EXPECT_EQ(logs::Warn().Enabled(), c.warn);
    EXPECT_EQ(logs::Progress().Enabled(), c.progress);
    EXPECT_EQ(logs::Debug().Enabled(), c.debug);
    logs::Warn().Printf("retrying {}", "GET https://registry.test/v2/");
    EXPECT_EQ(out.str(), c.warn ? "retrying GET https://registry.test/v2/\n" : "");
    DetachLibraryLogs();
  }
}

TEST(LibraryLogTest, AnUnknownValueFailsAndAttachesNothing) {
  platform::io::StringWriter out;
  // The trailing newline appears in the message as a backslash and "n" inside the quoted value.
  auto attached = AttachLibraryLogs([](std::string_view) { return std::optional<std::string>("verbose\n"); }, out);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().Message(), "PODWRIGHT_LOG: unknown value \"verbose\\n\" (want off, warn or debug)");
  EXPECT_FALSE(logs::Warn().Enabled());
}

}  // namespace
}  // namespace cmd
