// The demo host and a host that never linked the logger, run as processes:
// the module's lines arrive on their real standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/loaded_plugin.h"
#include "support/log_capture.h"
#include "support/process_run.h"

namespace sayhello::testing {
namespace {

// The messages of the lines on standard error, each checked for its header.
std::vector<std::string> LoggedMessages(const std::string& err) {
  std::vector<std::string> messages;
  for (const std::string& line : SplitLines(err)) {
    EXPECT_TRUE(HasDateTimeHeader(line)) << line;
    messages.push_back(line.substr(kHeaderSize));
  }
  return messages;
}

TEST(DemoHostTest, AnnouncesThenGreetsEachNameAndPrintsEachAnswer) {
  const ProcessResult run = RunProcess({kDemoHostPath, kPluginPath, "World", "", "-dash"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "I am plugin\nI am plugin\nI am plugin\n");
  EXPECT_EQ(LoggedMessages(run.err),
            (std::vector<std::string>{"plugin init\n", "hello  World\n", "hello  \n", "hello  -dash\n"}));
}

TEST(DemoHostTest, WithoutNamesGreetsEachLineOfStandardInput) {
  const ProcessResult run = RunProcess({kDemoHostPath, kPluginPath}, "x\n\nlast without newline");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "I am plugin\nI am plugin\nI am plugin\n");
  EXPECT_EQ(LoggedMessages(run.err),
            (std::vector<std::string>{"plugin init\n", "hello  x\n", "hello  \n", "hello  last without newline\n"}));
}

TEST(DemoHostTest, OptionsConfigureTheSharedLoggerBeforeLoading) {
  const ProcessResult plain = RunProcess({kDemoHostPath, "--prefix", "[demo] ", "--flags=0", kPluginPath, "N"});
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.err, "[demo] plugin init\n[demo] hello  N\n");

  const ProcessResult discarded = RunProcess({kDemoHostPath, "--discard", kPluginPath, "N"});
  EXPECT_EQ(discarded.exit_code, 0);
  EXPECT_EQ(discarded.err, "");
  EXPECT_EQ(discarded.out, "I am plugin\n");
}

TEST(DemoHostTest, LoadFailureNamesTheModuleAndExitsOne) {
  const ProcessResult run = RunProcess({kDemoHostPath, "no-such-module.so", "N"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "sayhello-host: cannot load module 'no-such-module.so': No such file or directory\n");
}

TEST(DemoHostTest, UsageErrorsExitTwoWithTheUsageLine) {
  const std::string usage =
      "usage: sayhello-host [--prefix TEXT] [--flags N] [--discard] [--isolate] MODULE [NAME...]\n";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{kDemoHostPath},
                                             {kDemoHostPath, "--bogus", kPluginPath},
                                             {kDemoHostPath, "--flags", "x1", kPluginPath},
                                             {kDemoHostPath, "--flags=-1", kPluginPath},
                                             {kDemoHostPath, "--prefix"}}) {
    const ProcessResult run = RunProcess(args);
    EXPECT_EQ(run.exit_code, 2) << args.back();
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("sayhello-host: ")) << run.err;
    EXPECT_TRUE(run.err.ends_with(usage)) << run.err;
  }
  const ProcessResult help = RunProcess({kDemoHostPath, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, usage);
}

// This host links only the loader: the module brings the logger with it.
TEST(BareHostTest, HostWithoutTheLoggerStillGetsOneWorkingLogger) {
  const ProcessResult run = RunProcess({kBareHostPath, kPluginPath, "bare"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "logger loaded before the module: no\nI am plugin\n");
  EXPECT_EQ(LoggedMessages(run.err), (std::vector<std::string>{"plugin init\n", "hello  bare\n"}));
}

}  // namespace
}  // namespace sayhello::testing
