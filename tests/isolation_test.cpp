// Loading with isolation: a module that crashes, exits or hangs while loading
// fails to load, and the host goes on with no child or descriptor left over.
#include <gtest/gtest.h>

#include <sayhello/module_loader.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/loaded_plugin.h"
#include "support/log_capture.h"
#include "support/process_run.h"
#include "support/system_call_filter.h"
#include "support/time_limits.h"

namespace sayhello::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string Fixture(const std::string& name) { return fs::canonical(std::string(kFixtureDir) + "/" + name); }

std::ptrdiff_t OpenDescriptors() {
  return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
}

bool HasUnreapedChild() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0 && info.si_pid != 0;
}

struct FaultyModule {
  const char* label;
  const char* file;
  milliseconds limit;
  std::string cause;
  friend void PrintTo(const FaultyModule& faulty, std::ostream* out) { *out << faulty.label; }
};

class IsolatedFaultTest : public ::testing::TestWithParam<FaultyModule> {};

TEST_P(IsolatedFaultTest, FailsSayingHowTheHelperEndedAndTheHostGoesOn) {
  const std::string path = Fixture(GetParam().file);
  const auto descriptors = OpenDescriptors();

  const LoadResult loaded = LoadModule(path, {.isolate = true, .isolation_time_limit = GetParam().limit});

  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "cannot load module '" + path + "': " + GetParam().cause);
  EXPECT_FALSE(IsLoadedByTheLoader(path)) << "loaded in the host after failing in the helper";
  EXPECT_FALSE(HasUnreapedChild());
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, IsolatedFaultTest,
    ::testing::Values(
        FaultyModule{"Crash", "crash_on_load_module.so", kUnreachable, "crashed with SIGSEGV while loading"},
        FaultyModule{"Exit", "exit_on_load_module.so", kUnreachable, "exited with status 3 while loading"},
        FaultyModule{"Hang", "hang_on_load_module.so", milliseconds(300), "did not finish loading within 300 ms"},
        FaultyModule{"HangWholeSeconds", "hang_on_load_module.so", milliseconds(1000),
                     "did not finish loading within 1 s"},
        FaultyModule{"DynamicLoaderRefuses", "missing_dependency_module.so", kUnreachable,
                     "libfixture_elsewhere.so: cannot open shared object file: No such file or directory"}),
    [](const ::testing::TestParamInfo<FaultyModule>& info) { return std::string(info.param.label); });

TEST(IsolatedLoadTest, AGoodModuleLoadsThereThenInTheHostAnnouncingItselfOnce) {
  char pattern[] = "/tmp/sayhello-isolate-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path copy = fs::path(pattern) / "fresh.so";
  fs::copy_file(Fixture("greeter_copy_module.so"), copy);
  const LogCapture capture;

  const LoadResult loaded =
      LoadModule(copy, {.unload_when_released = true, .isolate = true, .isolation_time_limit = kUnreachable});
  fs::remove_all(pattern);

  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->plugin().CallMe("isolated"), "I am plugin");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2U) << capture.Bytes();
  EXPECT_EQ(lines[0].substr(kHeaderSize), "plugin init\n");
  EXPECT_EQ(lines[1].substr(kHeaderSize), "hello  isolated\n");
}

void ReapEveryChild(int /*signal*/) {
  const int saved = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

TEST(IsolatedLoadTest, AHostThatReapsEveryChildDoesNotTakeTheHelpersEnd) {
  struct sigaction reap {};
  reap.sa_handler = ReapEveryChild;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGCHLD, &reap, &previous), 0);

  const LoadResult loaded =
      LoadModule(Fixture("crash_on_load_module.so"), {.isolate = true, .isolation_time_limit = kUnreachable});
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  sigaction(SIGCHLD, &previous, nullptr);

  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().ends_with("crashed with SIGSEGV while loading")) << loaded.error();
}

// Loads the greeter copy in a child process that dies by SIGSYS if it starts
// any process; gives the child's wait status.
int LoadUnderNoProcessRule(bool isolate) {
  const std::string copy = Fixture("greeter_copy_module.so");
  const pid_t child = fork();
  if (child == 0) {
    sock_filter no_new_process[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execve, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
    if (!FilterSystemCalls(no_new_process)) _exit(2);
    stdlog::SetSink(stdlog::Sink::Discard());
    const LoadResult loaded = LoadModule(copy, {.isolate = isolate, .isolation_time_limit = kUnreachable});
    _exit(loaded ? 0 : 3);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

TEST(IsolatedLoadTest, WithoutTheOptionNoProcessIsStarted) {
#if SAYHELLO_SANITIZED
  GTEST_SKIP() << "a sanitizer's runtime may start threads of its own";
#endif
  const int plain = LoadUnderNoProcessRule(false);
  ASSERT_TRUE(WIFEXITED(plain)) << "signal " << WTERMSIG(plain) << " (SIGSYS: a process was started)";
  EXPECT_EQ(WEXITSTATUS(plain), 0) << "2: no seccomp here; 3: the load failed";

  const int isolated = LoadUnderNoProcessRule(true);
  ASSERT_TRUE(WIFSIGNALED(isolated)) << "the rule did not catch the helper being started";
  EXPECT_EQ(WTERMSIG(isolated), SIGSYS);
}

TEST(IsolatedLoadTest, TheDemoHostIsolatesOnRequest) {
  const std::string crash = Fixture("crash_on_load_module.so");
  const ProcessResult refused = RunProcess({kDemoHostPath, "--isolate", crash, "x"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "sayhello-host: cannot load module '" + crash + "': crashed with SIGSEGV while loading\n");

  const ProcessResult greeted = RunProcess({kDemoHostPath, "--isolate", "--flags=0", kPluginPath, "Ada"});
  EXPECT_EQ(greeted.exit_code, 0) << greeted.err;
  EXPECT_EQ(greeted.err, "plugin init\nhello  Ada\n");
  EXPECT_EQ(greeted.out, "I am plugin\n");
}

// Time limits too large to reach are no limit: they neither overflow nor
// refuse a module that loads at once.
TEST(IsolatedLoadTest, AHugeTimeLimitIsNoLimit) {
  const std::string copy = Fixture("greeter_copy_module.so");
  const LogCapture capture;
  for (const milliseconds limit :
       {milliseconds::max(), std::chrono::duration_cast<milliseconds>(std::chrono::years(300))}) {
    const LoadResult loaded =
        LoadModule(copy, {.unload_when_released = true, .isolate = true, .isolation_time_limit = limit});
    EXPECT_TRUE(loaded) << loaded.error();
  }
}

// Whatever the module's initialiser starts in the helper, however it leaves
// its parent, is gone once the load is over: loaded or not finished in time.
// The one that hangs after starting its process has a limit scaled from how
// long the one that returns took, so that it always starts it in time.
TEST(IsolatedLoadTest, NothingTheModuleStartsOutlivesTheHelper) {
  struct Case {
    const char* file;
    bool loads;
  };
  std::chrono::steady_clock::duration returning{};
  for (const Case& c : {Case{"spawn_then_1_module.so", true}, Case{"spawn_then_2_module.so", false}}) {
    const milliseconds limit = c.loads ? kUnreachable : HangLimit(returning);
    char pid_file[] = "/tmp/sayhello-started-XXXXXX";
    const int fd = mkstemp(pid_file);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("SAYHELLO_TEST_PID_FILE", pid_file, 1);
    const LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    const LoadResult loaded =
        LoadModule(Fixture(c.file), {.unload_when_released = true, .isolate = true, .isolation_time_limit = limit});
    if (c.loads) returning = std::chrono::steady_clock::now() - start;
    unsetenv("SAYHELLO_TEST_PID_FILE");
    std::vector<pid_t> started;
    std::ifstream in(pid_file);
    for (pid_t pid = 0; in >> pid;) started.push_back(pid);
    unlink(pid_file);

    EXPECT_EQ(static_cast<bool>(loaded), c.loads) << c.file << (loaded ? "" : ": " + loaded.error());
    // The first was started in the helper; a second, by the module loaded in
    // this process, is this test's to end.
    ASSERT_EQ(started.size(), c.loads ? 2U : 1U) << c.file;
    // Killed with the helper; it ends once the kernel has delivered that.
    EXPECT_TRUE(ProcessEnds(started[0], kUnreachable))
        << c.file << ": process " << started[0] << " outlived the helper";
    if (started.size() == 2) kill(started[1], SIGKILL);
  }
}

// A copy of the build tree's programs and libraries in a folder of the
// test's own: bin/sayhello-host, lib/ with the loader and the logger,
// libexec/sayhello/ with the isolation helper.
class CopiedBuildTree {
 public:
  CopiedBuildTree() {
    char pattern[] = "/tmp/sayhello-tree-XXXXXX";
    root_ = mkdtemp(pattern) != nullptr ? pattern : "";
    EXPECT_FALSE(root_.empty());
    tree_ = root_ + "/build";
    Copy(kDemoHostPath, "bin");
    Copy(kLoaderPath, "lib", "libsayhello-loader.so.1");
    Copy(kLoggerPath, "lib", "libsayhello-stdlog.so.1");
    Copy((fs::path(kLoaderPath).parent_path() / "../libexec/sayhello/sayhello-load-helper").string(),
         "libexec/sayhello");
  }
  CopiedBuildTree(const CopiedBuildTree&) = delete;
  CopiedBuildTree& operator=(const CopiedBuildTree&) = delete;
  ~CopiedBuildTree() { fs::remove_all(root_); }

  const std::string& root() const { return root_; }
  const std::string& tree() const { return tree_; }
  std::string host() const { return tree_ + "/bin/sayhello-host"; }
  std::string helper() const { return tree_ + "/libexec/sayhello/sayhello-load-helper"; }

 private:
  void Copy(const std::string& from, const std::string& folder, const std::string& link = "") {
    const fs::path into = fs::path(tree_) / folder;
    fs::create_directories(into);
    const fs::path to = into / fs::path(from).filename();
    fs::copy_file(from, to);
    if (!link.empty()) fs::create_symlink(to.filename(), into / link);
  }

  std::string root_;
  std::string tree_;
};

// A build tree's loader looks for its helper in that tree only: a helper at
// the place an installation's layout would give, outside the tree in a folder
// any user may write to, is never run.
TEST(IsolatedLoadTest, TheHelperComesFromTheLoadersOwnTreeOnly) {
  const CopiedBuildTree copied;
  fs::permissions(copied.root(), fs::perms::all | fs::perms::sticky_bit);
  const std::string decoy = copied.root() + "/libexec/sayhello/sayhello-load-helper";
  fs::create_directories(fs::path(decoy).parent_path());
  std::ofstream(decoy) << "#!/bin/sh\nprintf loaded >&4\n";
  fs::permissions(decoy, fs::perms::owner_all);

  const std::string crash = Fixture("crash_on_load_module.so");
  const ProcessResult run = RunProcess({copied.host(), "--isolate", crash, "x"});

  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "sayhello-host: cannot load module '" + crash + "': crashed with SIGSEGV while loading\n");
}

// A helper that others could have changed is not run, nor one in a folder
// others could change: the load fails saying which.
TEST(IsolatedLoadTest, AHelperOthersCouldChangeIsRefused) {
  const CopiedBuildTree copied;
  const std::string folder = fs::path(copied.helper()).parent_path();
  for (const auto& [path, perms] :
       {std::pair{copied.helper(), fs::perms::group_write}, std::pair{folder, fs::perms::others_write}}) {
    fs::permissions(path, perms, fs::perm_options::add);
    const ProcessResult run = RunProcess({copied.host(), "--isolate", kPluginPath, "x"});
    fs::permissions(path, perms, fs::perm_options::remove);

    EXPECT_EQ(run.exit_code, 1) << path;
    EXPECT_EQ(run.err, "sayhello-host: cannot load module '" + std::string(kPluginPath) +
                           "': cannot start the isolation helper " + copied.helper() + ": " + path +
                           " can be changed by other users\n");
  }
  const ProcessResult run = RunProcess({copied.host(), "--isolate", kPluginPath, "x"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

}  // namespace
}  // namespace sayhello::testing
