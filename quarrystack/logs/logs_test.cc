/*
 * Checks that each of the three process-wide sinks drops messages before an output is attached and
 * after it is detached, and adds a line feed only where one is missing.
 */
#include "quarrystack/logs/logs.h"

#include <gtest/gtest.h>

namespace quarrystack::logs {
namespace {

TEST(LogsTest, SinksDiscardUntilAnOutputIsAttached) {
  for (Logger* l : {&Warn(), &Progress(), &Debug()}) {
    EXPECT_FALSE(l->Enabled());
    l->Printf("retrying {}", "x");  // goes nowhere
    platform::io::StringWriter out;
    l->SetOutput(&out);
    EXPECT_TRUE(l->Enabled());
    l->Printf("retrying {}", "x");
    l->Print("done\n");
    l->SetOutput(nullptr);
    l->Print("dropped");
    EXPECT_EQ(out.str(), "retrying x\ndone\n");
  }
}

}  // namespace
}  // namespace quarrystack::logs
