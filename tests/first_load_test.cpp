// The first load of the module in a process, in a process of its own.
#include <gtest/gtest.h>

#include <sayhello/module_loader.h>

#include "support/loaded_plugin.h"
#include "support/log_capture.h"

namespace sayhello::testing {
namespace {

TEST(FirstLoadTest, AnnouncesOnceAndBeforeTheFirstGreeting) {
  const LogCapture capture;
  const LoadResult first = LoadModule(kPluginPath);
  ASSERT_TRUE(first) << first.error();
  const LoadResult second = LoadModule(kPluginPath);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(&first->plugin(), &second->plugin());

  EXPECT_EQ(second->plugin().CallMe("first"), "I am plugin");

  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u) << capture.Bytes();
  EXPECT_TRUE(HasDateTimeHeader(lines[0]));
  EXPECT_EQ(lines[0].substr(kHeaderSize), "plugin init\n");
  EXPECT_EQ(lines[1].substr(kHeaderSize), "hello  first\n");
}

}  // namespace
}  // namespace sayhello::testing
