// The demo host and a host that never linked the logger, run as processes:
// the module's lines arrive on their real standard error.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/loaded_plugin.h"
#include "support/log_capture.h"
#include "support/process_run.h"
#include "support/scratch_folder.h"
#include "support/signing.h"

namespace sayhello::testing {
namespace {

namespace fs = std::filesystem;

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

// Started with standard input closed, the demo host reads no names: none of
// the loader's descriptors takes standard input's place.
TEST(DemoHostTest, WithStandardInputClosedGreetsNobody) {
  const ProcessResult run =
      RunProcess({"/bin/sh", "-c", "exec \"$0\" --flags=0 \"$1\" <&-", kDemoHostPath, kPluginPath});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "plugin init\n");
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
  const ProcessResult run = RunProcess({kDemoHostPath, "./no-such-module.so", "N"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "sayhello-host: cannot load module './no-such-module.so': No such file or directory\n");
}

TEST(DemoHostTest, UsageErrorsExitTwoNamingTheProblem) {
  const std::string usage =
      "usage: sayhello-host [OPTION]... MODULE [NAME...]\n"
      "Try 'sayhello-host --help' for more information.\n";
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  for (const Case& bad : std::vector<Case>{
           {{}, "MODULE is missing"},
           {{"--bogus", kPluginPath}, "unknown option '--bogus'"},
           {{"--bogus=1", kPluginPath}, "unknown option '--bogus'"},
           {{"-x", kPluginPath}, "unknown option '-x'"},
           {{"-dx", kPluginPath}, "unknown option '-x'"},
           {{"--flags", "x1", kPluginPath}, "--flags wants a number from 0 to 3, got 'x1'"},
           {{"--flags=-1", kPluginPath}, "--flags wants a number from 0 to 3, got '-1'"},
           {{"--flags=", kPluginPath}, "--flags wants a number from 0 to 3, got ''"},
           {{"--flags=4", kPluginPath}, "--flags: '4' is out of range (0 to 3)"},
           {{"-f9", kPluginPath}, "--flags: '9' is out of range (0 to 3)"},
           {{"--flags", "99999999999", kPluginPath}, "--flags: '99999999999' is out of range (0 to 3)"},
           {{"--discard=yes", kPluginPath}, "--discard takes no value"},
           {{"--isolate=1", kPluginPath}, "--isolate takes no value"},
           {{"--prefix"}, "--prefix wants a value"},
           {{"-p"}, "--prefix wants a value"},
           {{"-d", "-f"}, "--flags wants a value"},
           {{"--trusted-key"}, "--trusted-key wants a value"},
       }) {
    std::vector<std::string> args{kDemoHostPath};
    args.insert(args.end(), bad.args.begin(), bad.args.end());
    const ProcessResult run = RunProcess(args);
    EXPECT_EQ(run.exit_code, 2) << bad.problem;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "sayhello-host: " + bad.problem + "\n" + usage);
  }
}

// Each header the logger knows, and no other: the flags are a usage error
// outside 0 to 3.
TEST(DemoHostTest, EachFlagsValueGivesItsHeader) {
  struct Case {
    const char* flags;
    std::size_t header_size;  // "YYYY/MM/DD " 11, "HH:MM:SS " 9
  };
  for (const Case& each : {Case{"0", 0}, Case{"1", 11}, Case{"2", 9}, Case{"3", 20}}) {
    const ProcessResult run = RunProcess({kDemoHostPath, std::string("--flags=") + each.flags, kPluginPath, "N"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::vector<std::string> lines = SplitLines(run.err);
    ASSERT_EQ(lines.size(), 2U) << run.err;
    EXPECT_EQ(lines[1].size(), each.header_size + std::string("hello  N\n").size()) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("hello  N\n")) << lines[1];
  }
}

// A failure to read standard input is no end of input: it is reported, with
// its cause, and the exit status says so.
TEST(DemoHostTest, AReadErrorOnStandardInputIsReportedWithStatusOne) {
  const ProcessResult run =
      RunProcess({"/bin/sh", "-c", "exec \"$0\" --discard \"$1\" </", kDemoHostPath, kPluginPath});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "sayhello-host: cannot read standard input: Is a directory\n");
}

// A module named without a slash is a file here, never searched for; where
// there is none, the message says where installed modules are, and gives the
// path of the one meant where there is one by that name.
TEST(DemoHostTest, ABareNameThatIsNoFileHereSaysWhereInstalledModulesAre) {
  const ScratchFolder here;
  const WorkingFolder in(here.path());
  const std::string modules = fs::canonical(fs::path(kPluginPath).parent_path()).string() + "/";
  const std::string installed = "installed modules are in " + modules;
  const std::string give_plugin = installed + ": give the path: sayhello-host " + modules + "plugin.so";
  struct Case {
    std::string module;
    std::string hint;  // "" where there is none
  };
  for (const Case& each : std::vector<Case>{
           {"plugin", give_plugin},
           {"plugin.so", give_plugin},
           {"no-such-module", installed},
           {"./plugin", ""},
       }) {
    const ProcessResult run = RunProcess({kDemoHostPath, each.module, "N"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    std::string expected = "sayhello-host: cannot load module '" + each.module + "': No such file or directory\n";
    if (!each.hint.empty())
      expected += "sayhello-host: a module is given by its path, never searched for; " + each.hint + "\n";
    EXPECT_EQ(run.err, expected);
  }
}

// Installed, the host finds the module folder in the library folder of its
// own tree, not the build tree's lib/sayhello/.
TEST(DemoHostTest, InstalledTheHostPointsToTheInstalledModuleFolder) {
  const ScratchFolder prefix;
  fs::create_directories(prefix / SAYHELLO_TEST_INSTALL_BINDIR);
  fs::create_directories(prefix / SAYHELLO_TEST_INSTALL_MODULEDIR);
  const std::string host = prefix / SAYHELLO_TEST_INSTALL_BINDIR "/sayhello-host";
  fs::copy_file(kDemoHostPath, host);
  fs::copy_file(kPluginPath, prefix / SAYHELLO_TEST_INSTALL_MODULEDIR "/plugin.so");
  // Its libraries where it looks for them from the build tree.
  fs::create_directories(prefix / "lib");
  for (const char* library : {kLoaderPath, kLoggerPath}) {
    fs::create_symlink(fs::canonical(library), prefix / ("lib/" + fs::path(library).filename().string()));
  }
  const std::string modules = fs::canonical(prefix / SAYHELLO_TEST_INSTALL_MODULEDIR).string();
  const WorkingFolder in(prefix.path());  // where no file is named plugin
  const ProcessResult run = RunProcess({host, "plugin", "N"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.ends_with("; installed modules are in " + modules + "/: give the path: sayhello-host " + modules +
                                "/plugin.so\n"))
      << run.err;
}

// Standard output a pipe whose reader has gone ends the host by SIGPIPE
// without a word, as it ends other filters; where SIGPIPE is ignored, the
// failed write is reported with status 1.
TEST(DemoHostTest, AReaderThatHasGoneEndsTheHostBySigpipe) {
  for (const std::vector<std::string>& names : {std::vector<std::string>{"N"}, std::vector<std::string>{}}) {
    std::vector<std::string> args{kDemoHostPath, "--discard", kPluginPath};
    args.insert(args.end(), names.begin(), names.end());
    const std::string input = names.empty() ? "N\n" : "";
    std::string err;
    const ChildEnd killed = RunWithOutputReaderGone(args, input, false, err);
    EXPECT_EQ(killed.signal, SIGPIPE) << killed;
    EXPECT_EQ(err, "");

    err.clear();
    const ChildEnd reported = RunWithOutputReaderGone(args, input, true, err);
    EXPECT_TRUE(reported.ExitedWith(1)) << reported;
    EXPECT_EQ(err, "sayhello-host: cannot write the answers: Broken pipe\n");
  }
}

// Where SIGPIPE is ignored, the host stops calling the module once an answer
// cannot be written, rather than greeting every name left for nobody.
TEST(DemoHostTest, AnswersThatCannotBeWrittenStopTheCalls) {
  constexpr int kNames = 3000;  // answers well past one buffer of standard output
  std::string input;
  for (int i = 0; i < kNames; ++i) input += "N\n";
  std::string err;
  const ChildEnd end = RunWithOutputReaderGone({kDemoHostPath, "--flags=0", kPluginPath}, input, true, err);
  EXPECT_TRUE(end.ExitedWith(1)) << end;
  const std::vector<std::string> lines = SplitLines(err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "sayhello-host: cannot write the answers: Broken pipe\n");
  EXPECT_LT(lines.size(), static_cast<std::size_t>(kNames) / 2) << "greetings after the output failed";
}

TEST(DemoHostTest, ShortOptionsMatchTheLongOnes) {
  const ProcessResult run = RunProcess({kDemoHostPath, "-p", "[a] ", "-f0", kPluginPath, "N"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "[a] plugin init\n[a] hello  N\n");
  const ProcessResult discarded = RunProcess({kDemoHostPath, "-d", kPluginPath, "N"});
  EXPECT_EQ(discarded.err, "");
  EXPECT_EQ(discarded.out, "I am plugin\n");
}

// The GNU conventions: short options grouped, long ones shortened to a prefix
// of their own.
TEST(DemoHostTest, ASandboxedModuleAnswersAndLogsAsInProcess) {
  const ProcessResult run = RunProcess({kDemoHostPath, "--sandbox", "--prefix=[s] ", kPluginPath, "World", ""});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "I am plugin\nI am plugin\n");
  const auto lines = SplitLines(run.err);
  ASSERT_EQ(lines.size(), 3U) << run.err;
  EXPECT_EQ(lines[0].substr(4 + kHeaderSize), "plugin init\n");
  EXPECT_EQ(lines[2].substr(4 + kHeaderSize), "hello  \n");
}

// The answers before the failure are printed; the failure is reported with
// the module and its cause, and ends the command.
TEST(DemoHostTest, ASandboxedModuleThatFailsIsReportedAndEndsTheCommandWithStatus1) {
  const std::string module = fs::canonical(std::string(kFixtureDir) + "/sandbox_system_call_module.so");
  const ProcessResult run = RunProcess({kDemoHostPath, "--sandbox", "--discard", module, "Ada", "socket", "Bob"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "I am plugin\n");
  EXPECT_EQ(run.err, "sayhello-host: module '" + module + "' failed: made a forbidden system call: socket\n");
  const ProcessResult from_input = RunProcess({kDemoHostPath, "--sandbox", "--discard", module}, "Ada\nsocket\nBob\n");
  EXPECT_EQ(from_input.exit_code, 1);
  EXPECT_EQ(from_input.out, "I am plugin\n");
  EXPECT_EQ(from_input.err, run.err);
}

TEST(DemoHostTest, OptionsFollowTheGnuConventions) {
  const ProcessResult grouped = RunProcess({kDemoHostPath, "-df0", kPluginPath, "N"});
  EXPECT_EQ(grouped.exit_code, 0) << grouped.err;
  EXPECT_EQ(grouped.err, "");
  EXPECT_EQ(grouped.out, "I am plugin\n");
  const ProcessResult grouped_value = RunProcess({kDemoHostPath, "-df9", kPluginPath, "N"});
  EXPECT_EQ(grouped_value.exit_code, 2);
  EXPECT_TRUE(grouped_value.err.starts_with("sayhello-host: --flags: '9' is out of range (0 to 3)\n"))
      << grouped_value.err;
  const ProcessResult shortened = RunProcess({kDemoHostPath, "--pre=[s] ", "--fl", "0", kPluginPath, "N"});
  EXPECT_EQ(shortened.exit_code, 0) << shortened.err;
  EXPECT_EQ(shortened.err, "[s] plugin init\n[s] hello  N\n");
}

TEST(DemoHostTest, HelpAndVersionGoToStandardOutput) {
  for (const char* help : {"--help", "-h"}) {
    const ProcessResult run = RunProcess({kDemoHostPath, help, "ignored"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.starts_with("usage: sayhello-host [OPTION]... MODULE [NAME...]\n")) << run.out;
    for (const char* option : {"--prefix=TEXT", "--flags=N", "--discard", "--isolate", "--trusted-key=FILE",
                               "--sandbox", "--help", "--version"}) {
      EXPECT_NE(run.out.find(option), std::string::npos) << option;
    }
  }
  const ProcessResult version = RunProcess({kDemoHostPath, "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(version.out.starts_with("sayhello-host (SayHello) ")) << version.out;
  EXPECT_NE(version.out.find("License: MIT"), std::string::npos) << version.out;
}

// A help text or version that cannot be written is an error, not a success.
TEST(DemoHostTest, FailedWritesOfHelpAndVersionAreReported) {
  for (const char* option : {"--help", "--version"}) {
    const ProcessResult run = RunProcess({"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/full", kDemoHostPath, option});
    EXPECT_EQ(run.exit_code, 1) << option;
    EXPECT_TRUE(run.err.starts_with("sayhello-host: cannot write the ")) << run.err;
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
  }
}

// This host links only the loader: the module brings the logger with it.
// --trusted-key: the module loads only signed by one of the keys given; each
// refusal is the loader's message, with status 1 and none of the module's
// code run (it would log "plugin init").
TEST(DemoHostTest, WithTrustedKeysLoadsOnlyAModuleSignedByOneOfThem) {
  SAYHELLO_REQUIRE_MINISIGN();
  const ScratchFolder folder;
  const std::string module = folder / "plugin.so";
  fs::copy_file(kPluginPath, module);
  const SigningKey key;
  const SigningKey other;
  key.Sign(module, "greeter 1.0");
  const std::string trusted = "--trusted-key=" + key.public_key_file();
  const std::string untrusted = "--trusted-key=" + other.public_key_file();

  const ProcessResult signed_run = RunProcess({kDemoHostPath, "-f0", trusted, module, "N"});
  EXPECT_EQ(signed_run.exit_code, 0) << signed_run.err;
  EXPECT_EQ(signed_run.err, "plugin init\nhello  N\n");
  EXPECT_EQ(signed_run.out, "I am plugin\n");
  const ProcessResult either = RunProcess({kDemoHostPath, "-d", untrusted, trusted, module, "N"});
  EXPECT_EQ(either.exit_code, 0) << either.err;

  const std::string refused = "sayhello-host: cannot load module '" + module + "': ";
  const ProcessResult another_key = RunProcess({kDemoHostPath, "-f0", untrusted, module, "N"});
  EXPECT_EQ(another_key.exit_code, 1);
  EXPECT_EQ(another_key.out, "");
  EXPECT_EQ(another_key.err, refused + "signature file '" + module + ".minisig': signed by key " + key.id_text() +
                                 ", which is not a trusted key\n");

  fs::remove(module + ".minisig");
  const ProcessResult unsigned_run = RunProcess({kDemoHostPath, "-f0", trusted, module, "N"});
  EXPECT_EQ(unsigned_run.exit_code, 1);
  EXPECT_EQ(unsigned_run.err, refused + "not signed: there is no signature file '" + module +
                                  ".minisig' beside it (minisign -S -m FILE writes FILE.minisig)\n");
  const ProcessResult without_keys = RunProcess({kDemoHostPath, "-d", module, "N"});
  EXPECT_EQ(without_keys.exit_code, 0) << without_keys.err;
}

TEST(DemoHostTest, ATrustedKeyThatCannotBeReadStopsTheHostBeforeLoading) {
  const ScratchFolder folder;
  const std::string secret = folder / "minisign.key";
  std::ofstream(secret)
      << "untrusted comment: minisign encrypted secret key\nRWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n";
  const ProcessResult run = RunProcess({kDemoHostPath, "-f0", "--trusted-key", secret, kPluginPath, "N"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "sayhello-host: cannot read trusted key '" + secret +
                         "': not a minisign public key: it is a minisign secret key, which a host never needs: give "
                         "it the public key (minisign.pub) instead\n");
}

TEST(BareHostTest, HostWithoutTheLoggerStillGetsOneWorkingLogger) {
  const ProcessResult run = RunProcess({kBareHostPath, kPluginPath, "bare"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "logger loaded before the module: no\nI am plugin\n");
  EXPECT_EQ(LoggedMessages(run.err), (std::vector<std::string>{"plugin init\n", "hello  bare\n"}));
}

}  // namespace
}  // namespace sayhello::testing
