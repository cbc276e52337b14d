// Loading with isolation: a module that crashes, exits or hangs while loading
// fails to load, and the host goes on with no child or descriptor left over.
#include <gtest/gtest.h>

#include <sayhello/module_loader.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <string>

#include <dlfcn.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/loaded_plugin.h"
#include "support/log_capture.h"
#include "support/process_run.h"
#include "support/system_call_filter.h"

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

bool IsLoaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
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
  EXPECT_FALSE(IsLoaded(path)) << "loaded in the host after failing in the helper";
  EXPECT_FALSE(HasUnreapedChild());
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, IsolatedFaultTest,
    ::testing::Values(
        FaultyModule{"Crash", "crash_on_load_module.so", milliseconds(10000), "crashed with SIGSEGV while loading"},
        FaultyModule{"Exit", "exit_on_load_module.so", milliseconds(10000), "exited with status 3 while loading"},
        FaultyModule{"Hang", "hang_on_load_module.so", milliseconds(300), "did not finish loading within 300 ms"},
        FaultyModule{"HangWholeSeconds", "hang_on_load_module.so", milliseconds(1000),
                     "did not finish loading within 1 s"},
        FaultyModule{"DynamicLoaderRefuses", "missing_dependency_module.so", milliseconds(10000),
                     "libfixture_elsewhere.so: cannot open shared object file: No such file or directory"}),
    [](const ::testing::TestParamInfo<FaultyModule>& info) { return std::string(info.param.label); });

TEST(IsolatedLoadTest, AGoodModuleLoadsThereThenInTheHostAnnouncingItselfOnce) {
  char pattern[] = "/tmp/sayhello-isolate-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path copy = fs::path(pattern) / "fresh.so";
  fs::copy_file(Fixture("greeter_copy_module.so"), copy);
  const LogCapture capture;

  const LoadResult loaded = LoadModule(copy, {.unload_when_released = true, .isolate = true});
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

  const LoadResult loaded = LoadModule(Fixture("crash_on_load_module.so"), {.isolate = true});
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
    const LoadResult loaded = LoadModule(copy, {.isolate = isolate});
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

}  // namespace
}  // namespace sayhello::testing
