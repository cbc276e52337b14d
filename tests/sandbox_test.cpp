// Sandboxed modules: checked, then loaded only in a confined helper process
// for their whole life, answering and logging as they would in the process;
// every fault of theirs contained and reported.
#include <gtest/gtest.h>

#include <sayhello/module_loader.h>
#include <sayhello/stdlog.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/loaded_plugin.h"
#include "support/log_capture.h"
#include "support/process_run.h"
#include "support/run_threads.h"
#include "support/sanitizers.h"
#include "support/scratch_folder.h"
#include "support/signing.h"
#include "support/thread_state.h"
#include "support/time_limits.h"

namespace sayhello::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using namespace std::string_literals;

std::string Fixture(const std::string& name) { return fs::canonical(std::string(kFixtureDir) + "/" + name); }

// Sandboxed, with time limits no healthy load or call reaches, unless a test
// is about the call's.
LoadResult LoadSandboxed(const std::string& path, milliseconds call_limit = kUnreachable) {
  return LoadModule(path,
                    {.sandbox = true, .sandbox_load_time_limit = kUnreachable, .sandbox_call_time_limit = call_limit});
}

// How long loading path sandboxed takes on this machine now: starting the
// helper, loading the module and the lines of its initialiser, each a frame
// over its channel, as a call's first line is.
std::chrono::steady_clock::duration TimeToLoad(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  const LoadResult loaded = LoadSandboxed(path);
  EXPECT_TRUE(loaded) << loaded.error();
  return std::chrono::steady_clock::now() - start;
}

std::ptrdiff_t OpenDescriptors() {
  return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
}

bool HasUnreapedChild() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0 && info.si_pid != 0;
}

// The children of process pid, over all its threads.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : fs::directory_iterator(tasks, error)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child = 0; list >> child;) children.push_back(child);
  }
  return children;
}

// The processes of a sandbox: the helper this process started and the
// sandboxed process it started.
struct SandboxPids {
  pid_t supervisor = 0;
  pid_t sandboxed = 0;
};
SandboxPids OnlySandbox() {
  const auto helpers = ChildrenOf(getpid());
  if (helpers.size() != 1) return {};
  const auto sandboxed = ChildrenOf(helpers[0]);
  return {helpers[0], sandboxed.size() == 1 ? sandboxed[0] : 0};
}

// The value of field (e.g. "Seccomp:") in /proc/pid/status.
std::string StatusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) {
      std::istringstream rest(line.substr(field.size()));
      std::string value;
      rest >> value;
      return value;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Answers and lines as in the process.

struct NamedCase {
  const char* label;
  std::string name;
  friend void PrintTo(const NamedCase& named, std::ostream* out) { *out << named.label; }
};

class SandboxedLikeInProcessTest : public ::testing::TestWithParam<NamedCase> {};

// What one CallMe of plugin answers and writes through the logger, with a
// prefix and without a time in the header, so that two runs compare byte for
// byte.
std::pair<std::string, std::string> AnswerAndLines(const SayHello& plugin, const std::string& name) {
  LogCapture capture;
  stdlog::SetPrefix("[host] ");
  stdlog::SetFlags(0);
  std::string answer = plugin.CallMe(name);
  return {std::move(answer), capture.Bytes()};
}

TEST_P(SandboxedLikeInProcessTest, AnswerAndGreetingMatchTheInProcessModuleByteForByte) {
  const LoadResult sandboxed = LoadSandboxed(kPluginPath);
  ASSERT_TRUE(sandboxed) << sandboxed.error();
  const std::string& name = GetParam().name;

  const auto in_process = AnswerAndLines(Greeter(), name);
  const auto in_sandbox = AnswerAndLines(sandboxed->plugin(), name);

  EXPECT_EQ(in_sandbox.first, "I am plugin");
  EXPECT_EQ(in_sandbox.first, in_process.first);
  EXPECT_EQ(in_sandbox.second, "[host] hello  " + name + "\n");
  EXPECT_TRUE(in_sandbox.second == in_process.second) << "the lines differ";
  EXPECT_FALSE(sandboxed->failed()) << sandboxed->failure();
}

// The same names through a module that answers with the name itself: the
// answer comes back byte for byte too, however large.
TEST_P(SandboxedLikeInProcessTest, AnAnswerComesBackByteForByte) {
  const LoadResult echo = LoadSandboxed(Fixture("sandbox_echo_module.so"));
  ASSERT_TRUE(echo) << echo.error();
  const auto [answer, lines] = AnswerAndLines(echo->plugin(), GetParam().name);
  EXPECT_TRUE(answer == GetParam().name) << "answer of " << answer.size() << " bytes";
  const std::string greeting = "[host] hello  " + GetParam().name + "\n";
  EXPECT_TRUE(lines == greeting + greeting) << "two lines, in order";
}

INSTANTIATE_TEST_SUITE_P(Names, SandboxedLikeInProcessTest,
                         ::testing::Values(NamedCase{"Plain", "World"}, NamedCase{"Empty", ""},
                                           NamedCase{"NulBytes", "a\0b\0"s}, NamedCase{"EndsInNewline", "World\n"},
                                           NamedCase{"NewlinesInside", "one\ntwo\nthree"},
                                           NamedCase{"NotUtf8", "\xff\xfe\xc3("},
                                           NamedCase{"AllBytes",
                                                     [] {
                                                       std::string all;
                                                       for (int byte = 0; byte < 256; ++byte)
                                                         all += static_cast<char>(byte);
                                                       return all;
                                                     }()},
                                           NamedCase{"OneMebibyte", std::string(std::size_t{1} << 20, 'n')}),
                         [](const ::testing::TestParamInfo<NamedCase>& info) { return std::string(info.param.label); });

TEST(SandboxTest, LoadingWritesPluginInitThroughTheHostsLoggerAndNeverLoadsTheModuleHere) {
  LogCapture capture;
  stdlog::SetPrefix("[p] ");
  const std::string path = Fixture("greeter_copy_module.so");

  const LoadResult loaded = LoadSandboxed(path);

  ASSERT_TRUE(loaded) << loaded.error();
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1U) << capture.Bytes();
  EXPECT_TRUE(lines[0].starts_with("[p] "));
  EXPECT_TRUE(HasDateTimeHeader(lines[0].substr(4))) << lines[0];
  EXPECT_EQ(lines[0].substr(4 + kHeaderSize), "plugin init\n");
  EXPECT_FALSE(IsLoadedByTheLoader(path)) << "a sandboxed module was loaded in the host";
  EXPECT_TRUE(loaded->sandboxed());
  EXPECT_EQ(loaded->path(), path);
}

TEST(SandboxTest, WithTheHostsLoggerDiscardingNothingIsWritten) {
  LogCapture capture;
  stdlog::SetSink(stdlog::Sink::Discard());
  const LoadResult loaded = LoadSandboxed(kPluginPath);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->plugin().CallMe("World"), "I am plugin");
  stdlog::SetSink(stdlog::Sink::Descriptor(capture.fd()));
  EXPECT_EQ(loaded->plugin().CallMe("again"), "I am plugin");
  EXPECT_EQ(capture.Lines().size(), 1U) << "only the call made with the logger writing: " << capture.Bytes();
}

// With trusted keys, the helper is given only the bytes whose signature
// verified; a module that fails verification starts no helper.
TEST(SandboxTest, ASignedModuleRunsSandboxedAndAnAlteredOneStartsNoHelper) {
  SAYHELLO_REQUIRE_MINISIGN();
  const ScratchFolder folder;
  const std::string module = folder / "module.so";
  fs::copy_file(Fixture("greeter_copy_module.so"), module);
  const SigningKey key;
  key.Sign(module, "greeter for the sandbox");
  const TrustedKey keys[] = {key.trusted()};

  const LoadResult loaded = LoadModule(module, {.trusted_keys = keys,
                                                .sandbox = true,
                                                .sandbox_load_time_limit = kUnreachable,
                                                .sandbox_call_time_limit = kUnreachable});
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->sandboxed());
  EXPECT_EQ(loaded->signing_key_id(), key.id_text());
  EXPECT_EQ(loaded->plugin().CallMe("signed"), "I am plugin");
  EXPECT_FALSE(IsLoadedByTheLoader(module));

  {
    std::fstream file(module, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(-1, std::ios::end);
    file.put('\x5a');
  }
  const LoadResult altered = LoadModule(module, {.trusted_keys = keys, .sandbox = true});
  ASSERT_FALSE(altered);
  EXPECT_NE(altered.error().find("the signature does not match the file"), std::string::npos) << altered.error();
  EXPECT_EQ(ChildrenOf(getpid()).size(), 1U) << "only the first module's helper";
}

TEST(SandboxTest, EachLoadStartsAHelperOfItsOwnThatEndsWithItsLastModule) {
  std::optional<Module> first(*LoadSandboxed(kPluginPath));
  const SandboxPids sandbox = OnlySandbox();
  ASSERT_NE(sandbox.sandboxed, 0);
  {
    const LoadResult second = LoadSandboxed(kPluginPath);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(&second->plugin(), &first->plugin());
    EXPECT_EQ(ChildrenOf(getpid()).size(), 2U);
  }
  const Module copy = *first;
  first.reset();
  EXPECT_EQ(copy.plugin().CallMe("still here"), "I am plugin");
}

TEST(SandboxTest, TheModulesProcessIsConfined) {
  const LoadResult loaded = LoadModule(kPluginPath, {.sandbox = true,
                                                     .sandbox_load_time_limit = kUnreachable,
                                                     .sandbox_call_time_limit = kUnreachable,
                                                     .sandbox_memory_limit = std::uint64_t{512} << 20,
                                                     .sandbox_cpu_time_limit = std::chrono::seconds(60)});
  ASSERT_TRUE(loaded) << loaded.error();
  const SandboxPids sandbox = OnlySandbox();
  ASSERT_NE(sandbox.sandboxed, 0);
  const pid_t pid = sandbox.sandboxed;

  EXPECT_EQ(StatusField(pid, "NoNewPrivs:"), "1");
  EXPECT_EQ(StatusField(pid, "Seccomp:"), "2") << "a filter";
  EXPECT_NE(getpgid(pid), getpgid(0)) << "not in a process group of its own";
  std::vector<int> descriptors;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    descriptors.push_back(std::stoi(entry.path().filename()));
  }
  std::sort(descriptors.begin(), descriptors.end());
  EXPECT_EQ(descriptors, (std::vector<int>{0, 1, 2, 5})) << "/dev/null as 0, 1 and 2 and its channel only";
  for (int fd : {0, 1, 2}) {
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), "/dev/null");
  }
  std::ifstream limits_file("/proc/" + std::to_string(pid) + "/limits");
  const std::string limits((std::istreambuf_iterator<char>(limits_file)), std::istreambuf_iterator<char>());
  EXPECT_NE(limits.find("Max cpu time              60                   61"), std::string::npos) << limits;
#ifndef SAYHELLO_SANITIZED
  EXPECT_NE(limits.find("Max address space         536870912            536870912"), std::string::npos) << limits;
#endif
}

// ---------------------------------------------------------------------------
// Faults.

// Rows that hang are cut short by a short time limit (HangLimit); the others
// have none they could reach, so that a busy machine does not turn their fault
// into a timeout.
struct FaultyModule {
  const char* label;
  const char* file;
  std::string cause;  // for a row that hangs, followed by its limit
  bool hangs = false;
  friend void PrintTo(const FaultyModule& faulty, std::ostream* out) { *out << faulty.label; }
};

class SandboxedFaultTest : public ::testing::TestWithParam<FaultyModule> {};

TEST_P(SandboxedFaultTest, TheCallAnswersEmptyTheModuleSaysWhyAndTheHostGoesOn) {
  const std::string path = Fixture(GetParam().file);
  // The limit must leave the module time to log its line before it hangs.
  const milliseconds limit = GetParam().hangs ? HangLimit(TimeToLoad(path)) : kUnreachable;
  const std::string cause = GetParam().cause + (GetParam().hangs ? LimitText(limit) : "");
  const auto descriptors = OpenDescriptors();
  LogCapture capture;
  const LoadResult loaded = LoadSandboxed(path, limit);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->failed());

  EXPECT_EQ(loaded->plugin().CallMe("World"), "");

  EXPECT_TRUE(loaded->failed());
  EXPECT_EQ(loaded->failure(), cause);
  // The lines logged before the fault are written.
  const auto lines = capture.Lines();
  ASSERT_GE(lines.size(), 2U) << capture.Bytes();
  EXPECT_EQ(lines[1].substr(kHeaderSize), "hello  World\n");
  // The helper is gone, reaped, and none of its descriptors is left here.
  EXPECT_TRUE(ChildrenOf(getpid()).empty());
  EXPECT_FALSE(HasUnreapedChild());
  EXPECT_EQ(OpenDescriptors(), descriptors + 1) << "only the capture's";
  // Later calls return at once without a helper, and the cause stays.
  EXPECT_EQ(loaded->plugin().CallMe("again"), "");
  EXPECT_EQ(loaded->failure(), cause);
  EXPECT_EQ(capture.Lines().size(), lines.size());
  // Loading again starts a fresh helper.
  const LoadResult again = LoadSandboxed(path, limit);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->failed());
  EXPECT_EQ(ChildrenOf(getpid()).size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SandboxedFaultTest,
    ::testing::Values(FaultyModule{"NullDereference", "sandbox_null_deref_module.so", "crashed with SIGSEGV in CallMe"},
                      FaultyModule{"Exit", "sandbox_exit_module.so", "exited with status 3 in CallMe"},
                      FaultyModule{"SleepForever", "sandbox_sleep_module.so", "did not answer within ", true},
                      FaultyModule{"SpinForever", "sandbox_spin_module.so", "did not answer within ", true},
                      FaultyModule{"OpenFile", "sandbox_open_module.so", "made a forbidden system call: openat"},
                      FaultyModule{"Fork", "sandbox_fork_module.so", "made a forbidden system call: clone"},
                      FaultyModule{"GarbageOnChannel", "sandbox_garbage_module.so",
                                   "wrote garbage to its channel in CallMe"}),
    [](const ::testing::TestParamInfo<FaultyModule>& info) { return std::string(info.param.label); });

// The supervisor reports the lines the module logged last, sent or not; the
// host writes those it has not received, each line once.
TEST(SandboxTest, AModuleThatDiesWithoutLoggingAgainHasEachLineWrittenOnce) {
  LogCapture capture;
  stdlog::SetFlags(0);
  const LoadResult loaded = LoadSandboxed(Fixture("sandbox_system_call_module.so"));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->plugin().CallMe("World"), "I am plugin");
  EXPECT_EQ(loaded->plugin().CallMe("abort"), "");
  EXPECT_EQ(loaded->failure(), "crashed with SIGABRT in CallMe");
  EXPECT_EQ(capture.Bytes(), "plugin init\nhello  World\n");
}

class ForbiddenCallTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ForbiddenCallTest, IsReportedByNameAndEndsTheHelper) {
  const LoadResult loaded = LoadSandboxed(Fixture("sandbox_system_call_module.so"));
  ASSERT_TRUE(loaded) << loaded.error();
  const SandboxPids sandbox = OnlySandbox();
  EXPECT_EQ(loaded->plugin().CallMe(GetParam()), "");
  // The first call each makes that the filter forbids: a first thread sets
  // its handler for cancellation up first; setrlimit is prlimit64.
  const std::string call = GetParam() == "thread"      ? "rt_sigaction"
                           : GetParam() == "setrlimit" ? "prlimit64"
                                                       : GetParam();
#ifdef SAYHELLO_SANITIZED
  // ThreadSanitizer's own thread start is what the filter stops first, inside
  // its interceptor, where the report of the call's name may not get out.
  if (GetParam() == "thread") {
    EXPECT_TRUE(loaded->failure().starts_with("made a forbidden system call")) << loaded->failure();
  } else
#endif
  {
    EXPECT_EQ(loaded->failure(), "made a forbidden system call: " + call);
  }
  EXPECT_TRUE(ProcessEnds(sandbox.sandboxed, kUnreachable));
}

INSTANTIATE_TEST_SUITE_P(Calls, ForbiddenCallTest,
                         ::testing::Values("socket", "kill", "ptrace", "execve", "thread", "setrlimit"));

// The time-zone data is read before confinement: a sandboxed module's clock
// shows the host's local time.
TEST(SandboxTest, TheModulesClockShowsTheHostsTimeZone) {
  const ChildEnd end = RunInChild(
      [] {
        setenv("TZ", "Asia/Kolkata", 1);
        const LoadResult loaded = LoadSandboxed(Fixture("sandbox_system_call_module.so"));
        if (!loaded) return 1;
        const std::string offset = loaded->plugin().CallMe("clock");
        return offset == "19800" ? 0 : 2;
      },
      kUnreachable);
  EXPECT_TRUE(end.ExitedWith(0)) << end;
}

// However long a busy machine takes to give it a second of processor time.
TEST(SandboxTest, ExceedingTheCpuTimeLimitIsReported) {
  const LoadResult loaded =
      LoadModule(Fixture("sandbox_spin_module.so"), {.sandbox = true,
                                                     .sandbox_load_time_limit = kUnreachable,
                                                     .sandbox_call_time_limit = kUnreachable,
                                                     .sandbox_cpu_time_limit = std::chrono::seconds(1)});
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->plugin().CallMe("World"), "");
  EXPECT_EQ(loaded->failure(), "exceeded its CPU time limit of 1 s in CallMe");
}

#ifndef SAYHELLO_SANITIZED
// However long a busy machine takes to fill the memory it asks for.
TEST(SandboxTest, RunningOutOfItsMemoryIsReported) {
  const LoadResult loaded =
      LoadModule(Fixture("sandbox_allocate_module.so"), {.sandbox = true,
                                                         .sandbox_load_time_limit = kUnreachable,
                                                         .sandbox_call_time_limit = kUnreachable,
                                                         .sandbox_memory_limit = std::uint64_t{128} << 20});
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->plugin().CallMe("World"), "");
  EXPECT_EQ(loaded->failure(), "ran out of memory in CallMe (its limit is 128 MiB of address space)");
  const LoadResult unlimited = LoadSandboxed(Fixture("sandbox_allocate_module.so"));
  ASSERT_TRUE(unlimited) << unlimited.error();
  EXPECT_EQ(unlimited->plugin().CallMe("World"), "xxxxxxxxxxx") << unlimited->failure();
}
#endif

struct LoadFault {
  const char* label;
  const char* file;
  std::string cause;
  FailureKind kind = FailureKind::kModuleFailed;
  milliseconds load_limit = kUnreachable;
  friend void PrintTo(const LoadFault& faulty, std::ostream* out) { *out << faulty.label; }
};

class SandboxedLoadFaultTest : public ::testing::TestWithParam<LoadFault> {};

TEST_P(SandboxedLoadFaultTest, FailsToLoadSayingWhyWithNothingLeftBehind) {
  const std::string path = Fixture(GetParam().file);
  const auto descriptors = OpenDescriptors();
  const LoadResult loaded = LoadModule(path, {.sandbox = true, .sandbox_load_time_limit = GetParam().load_limit});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "cannot load module '" + path + "': " + GetParam().cause);
  EXPECT_EQ(loaded.failure().kind(), GetParam().kind);
  EXPECT_FALSE(IsLoadedByTheLoader(path));
  EXPECT_TRUE(ChildrenOf(getpid()).empty());
  EXPECT_FALSE(HasUnreapedChild());
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SandboxedLoadFaultTest,
    ::testing::Values(LoadFault{"OpenFileInInitialiser", "sandbox_open_on_load_module.so",
                                "made a forbidden system call while loading: openat"},
                      LoadFault{"NullDereference", "sandbox_null_deref_on_load_module.so",
                                "crashed with SIGSEGV while loading"},
                      LoadFault{"Exit", "exit_on_load_module.so", "exited with status 3 while loading"},
                      LoadFault{"SleepForever", "sandbox_sleep_on_load_module.so",
                                "did not finish loading within 300 ms", FailureKind::kModuleFailed, milliseconds(300)},
                      LoadFault{"NoPluginSymbol", "no_plugin_symbol_module.so",
                                "it does not export SayHelloPlugin: define it at global scope in one source file as "
                                "[[gnu::visibility(\"default\")]] extern constinit const SayHello SayHelloPlugin{};",
                                FailureKind::kNotAModule},
                      LoadFault{"DynamicLoaderRefuses", "missing_dependency_module.so",
                                "libfixture_elsewhere.so: cannot open shared object file: No such file or directory",
                                FailureKind::kIncompatible}),
    [](const ::testing::TestParamInfo<LoadFault>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// The host's life and threads.

TEST(SandboxTest, TheHelperOutlivesTheThreadThatStartedIt) {
  std::optional<Module> loaded;
  std::thread([&loaded] { loaded.emplace(*LoadSandboxed(kPluginPath)); }).join();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->plugin().CallMe("World"), "I am plugin");
  EXPECT_FALSE(loaded->failed()) << loaded->failure();
}

// A host that adopts orphaned descendants (a service manager, say) is handed
// no process of the sandbox: each ends under the process that started it.
TEST(SandboxTest, ASubreaperHostIsHandedNoProcessOfTheSandbox) {
  const ChildEnd end = RunInChild(
      [] {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        {
          const LoadResult good = LoadSandboxed(kPluginPath);
          const LoadResult hangs = LoadSandboxed(Fixture("sandbox_sleep_module.so"), milliseconds(100));
          if (!good || !hangs || !hangs->plugin().CallMe("World").empty() || !hangs->failed()) return 1;
        }
        siginfo_t info{};
        return waitid(P_ALL, 0, &info, WEXITED | WNOHANG) == -1 && errno == ECHILD ? 0 : 2;
      },
      kUnreachable);
  EXPECT_TRUE(end.ExitedWith(0)) << end;
}

// A host killed, SIGKILL included, leaves no process of the sandbox running:
// also where it forked a child without exec (a server's worker, say), which
// holds copies of the host's descriptors and outlives it.
class HostKilledTest : public ::testing::TestWithParam<bool> {};

TEST_P(HostKilledTest, LeavesNoHelperBehind) {
  const bool forks_a_worker = GetParam();
  struct Report {
    SandboxPids sandbox;
    pid_t worker = 0;
  };
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    const LoadResult loaded = LoadSandboxed(kPluginPath);
    Report said{loaded ? OnlySandbox() : SandboxPids{}, 0};
    if (forks_a_worker && (said.worker = fork()) == 0) {
      for (;;) pause();
    }
    (void)!write(report[1], &said, sizeof said);
    for (;;) pause();
  }
  close(report[1]);
  Report said;
  ASSERT_EQ(read(report[0], &said, sizeof said), static_cast<ssize_t>(sizeof said));
  close(report[0]);
  ASSERT_NE(said.sandbox.sandboxed, 0);
  ASSERT_EQ(kill(host, SIGKILL), 0);
  EXPECT_TRUE(WaitForChild(host, kUnreachable).signal == SIGKILL);
  EXPECT_TRUE(ProcessEnds(said.sandbox.supervisor, kUnreachable)) << "the helper outlived its host";
  EXPECT_TRUE(ProcessEnds(said.sandbox.sandboxed, kUnreachable)) << "the sandboxed process outlived its host";
  if (said.worker > 0) {
    EXPECT_EQ(kill(said.worker, 0), 0) << "the worker ended with its host";
    kill(said.worker, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostKilledTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "AfterForkingAWorker" : "Alone");
});

TEST(SandboxTest, ManyThreadsGetTheirOwnAnswersAndEveryLineWholeInOrder) {
  constexpr int kThreads = 16;
  constexpr int kCalls = 10000;
  const LoadResult echo = LoadSandboxed(Fixture("sandbox_echo_module.so"));
  ASSERT_TRUE(echo) << echo.error();
  LogCapture capture;
  auto name_of = [](int thread, int n) { return std::to_string(thread) + ":" + std::to_string(n) + ":" + "name"; };
  std::atomic<int> wrong{0};
  RunThreads(kThreads, [&](int thread) {
    for (int n = 0; n < kCalls; ++n) {
      if (echo->plugin().CallMe(name_of(thread, n)) != name_of(thread, n)) wrong.fetch_add(1);
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(echo->failed()) << echo->failure();
  // The echo module logs each greeting twice: every line of a thread stands
  // twice, in order.
  std::map<int, std::vector<std::string>> by_thread;
  for (const std::string& line : capture.Lines()) {
    int thread = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + kHeaderSize, "hello  %d:", &thread), 1) << line;
    by_thread[thread].push_back(line.substr(kHeaderSize));
  }
  ASSERT_EQ(by_thread.size(), static_cast<std::size_t>(kThreads));
  for (auto& [thread, lines] : by_thread) {
    ASSERT_EQ(lines.size(), 2U * kCalls) << "thread " << thread;
    for (std::size_t n = 0; n < kCalls; ++n) {
      const std::string expected = "hello  " + name_of(thread, static_cast<int>(n)) + "\n";
      ASSERT_EQ(lines[2 * n], expected);
      ASSERT_EQ(lines[2 * n + 1], expected);
    }
  }
}

// ---------------------------------------------------------------------------
// A drop-in: what a host does around its calls goes as with the module in
// the process. Each case runs in a child process of its own, so that a host
// that would hang or abort fails the test instead.

constexpr milliseconds kChildDeadline(90000);

LoadResult LoadGreeter(bool sandboxed) { return LoadModule(kPluginPath, {.sandbox = sandboxed}); }

// A host sink that hands each line to the module's CallMe("inner"), keeping
// the lines and the answers; before_call sees each line first.
class CallingSink final : public stdlog::LineSink {
 public:
  CallingSink(const SayHello& plugin, std::function<void(std::string_view)> before_call)
      : plugin_(plugin), before_call_(std::move(before_call)) {}

  void WriteLine(std::string_view line) noexcept override {
    lines.emplace_back(line);
    before_call_(line);
    answers.push_back(plugin_.CallMe("inner"));
  }

  std::vector<std::string> lines;
  std::vector<std::string> answers;

 private:
  const SayHello& plugin_;
  std::function<void(std::string_view)> before_call_;
};

struct SinkCase {
  const char* label;
  bool sandboxed;
  // The sink's call comes from the line of a call on another thread, which
  // waits for the logger meanwhile, rather than from the call's own line.
  bool from_another_thread;
  friend void PrintTo(const SinkCase& sink_case, std::ostream* out) { *out << sink_case.label; }
};

class SinkCallingTheModuleTest : public ::testing::TestWithParam<SinkCase> {};

// In the process, the sink's call answers and its own line, logged from
// inside the sink, is dropped and counted. Sandboxed, the same.
TEST_P(SinkCallingTheModuleTest, TheSinksCallAnswersAndItsLineIsDroppedAndCounted) {
  const SinkCase sink_case = GetParam();
  const ChildEnd end = RunInChild(
      [sink_case] {
        const LoadResult loaded = LoadGreeter(sink_case.sandboxed);
        if (!loaded) return 100;
        const SayHello& plugin = loaded->plugin();
        std::atomic<pid_t> caller{0};
        std::atomic<bool> in_sink{false};
        CallingSink sink(plugin, [&](std::string_view line) {
          if (line != "host\n") return;
          in_sink = true;
          // The other thread's call waits for the logger, which this thread holds.
          WaitUntilAsleepIn(caller.load(), {SYS_futex});
        });
        stdlog::SetFlags(0);
        stdlog::SetSink(stdlog::Sink::Host(sink));
        const std::uint64_t dropped = stdlog::DroppedLines();
        std::string answer;
        std::vector<std::string> expected_lines{"hello  outer\n"};
        if (sink_case.from_another_thread) {
          std::thread other([&] {
            caller = static_cast<pid_t>(gettid());
            WaitFor([&] { return in_sink.load(); });
            answer = plugin.CallMe("outer");
          });
          WaitFor([&] { return caller.load() != 0; });
          stdlog::PrintLine("host");
          other.join();
          expected_lines.insert(expected_lines.begin(), "host\n");
        } else {
          answer = plugin.CallMe("outer");
        }
        stdlog::SetSink(stdlog::Sink::Discard());
        int wrong = 0;
        if (answer != "I am plugin") wrong |= 1;
        if (sink.lines != expected_lines) wrong |= 2;
        if (sink.answers != std::vector<std::string>(expected_lines.size(), "I am plugin")) wrong |= 4;
        if (stdlog::DroppedLines() - dropped != expected_lines.size()) wrong |= 8;
        if (loaded->failed()) wrong |= 16;
        return wrong;
      },
      kChildDeadline);
  EXPECT_TRUE(end.ExitedWith(0)) << end << " (1: the answer, 2: the sink's lines, 4: the sink's answers, "
                                 << "8: the lines dropped, 16: the module failed)";
}

INSTANTIATE_TEST_SUITE_P(Hosts, SinkCallingTheModuleTest,
                         ::testing::Values(SinkCase{"InProcess", false, false}, SinkCase{"Sandboxed", true, false},
                                           SinkCase{"InProcessFromAnotherThread", false, true},
                                           SinkCase{"SandboxedFromAnotherThread", true, true}),
                         [](const ::testing::TestParamInfo<SinkCase>& info) { return std::string(info.param.label); });

struct CancelCase {
  const char* label;
  bool sandboxed;
  std::string module;
  std::string name;
  // Where the thread is when it is cancelled: in the host's sink, writing the
  // call's line, or else asleep waiting for the module's answer.
  bool in_sink;
  friend void PrintTo(const CancelCase& cancel_case, std::ostream* out) { *out << cancel_case.label; }
};

class CancelledCallTest : public ::testing::TestWithParam<CancelCase> {};

// A thread cancelled (deferred) inside CallMe: the call completes, and the
// thread ends at its own next cancellation point; the module answers the
// next call, from another thread. In the process that holds for a module
// whose CallMe reaches no cancellation point, as the greeter's does not;
// sandboxed, for any module.
TEST_P(CancelledCallTest, CompletesAndTheThreadEndsAtItsNextCancellationPoint) {
  if (kAddressSanitized) GTEST_SKIP() << "the sanitizer misreads the stack a cancelled thread unwound";
  const CancelCase cancel_case = GetParam();
  const ChildEnd end = RunInChild(
      [cancel_case] {
        const LoadResult loaded = LoadModule(cancel_case.module, {.sandbox = cancel_case.sandboxed});
        if (!loaded) return 100;
        struct Call {
          const SayHello* plugin = nullptr;
          std::string name;
          std::string answer;
          std::atomic<pid_t> tid{0};
          bool went_on = false;
        } call;
        call.plugin = &loaded->plugin();
        call.name = cancel_case.name;
        std::atomic<bool> in_sink{false};
        std::atomic<bool> cancelled{false};
        class WaitingSink final : public stdlog::LineSink {
         public:
          WaitingSink(std::atomic<bool>& in_sink, std::atomic<bool>& cancelled) : in_(in_sink), go_(cancelled) {}
          void WriteLine(std::string_view) noexcept override {
            in_ = true;
            WaitFor([this] { return go_.load(); });
          }

         private:
          std::atomic<bool>& in_;
          std::atomic<bool>& go_;
        } waiting(in_sink, cancelled);
        stdlog::SetSink(cancel_case.in_sink ? stdlog::Sink::Host(waiting) : stdlog::Sink::Discard());

        pthread_t thread{};
        const auto body = [](void* argument) -> void* {
          auto& call = *static_cast<Call*>(argument);
          call.tid = static_cast<pid_t>(gettid());
          call.answer = call.plugin->CallMe(call.name);
          pthread_testcancel();
          call.went_on = true;
          return nullptr;
        };
        if (pthread_create(&thread, nullptr, body, &call) != 0) return 101;
        if (cancel_case.in_sink) {
          WaitFor([&] { return in_sink.load(); });
        } else {
          WaitFor([&] { return call.tid.load() != 0; });
          WaitUntilAsleepIn(call.tid.load(), {SYS_recvmsg, SYS_recvfrom, SYS_poll, SYS_ppoll, SYS_read});
        }
        pthread_cancel(thread);
        cancelled = true;
        void* result = nullptr;
        pthread_join(thread, &result);
        stdlog::SetSink(stdlog::Sink::Discard());
        int wrong = 0;
        if (result != PTHREAD_CANCELED || call.went_on) wrong |= 1;
        if (call.answer != "I am plugin") wrong |= 2;
        if (loaded->plugin().CallMe("after") != "I am plugin" || loaded->failed()) wrong |= 4;
        return wrong;
      },
      kChildDeadline);
  EXPECT_TRUE(end.ExitedWith(0)) << end << " (1: the thread was not cancelled where it should be, 2: the answer, "
                                 << "4: the next call)";
}

INSTANTIATE_TEST_SUITE_P(Calls, CancelledCallTest,
                         ::testing::Values(CancelCase{"InProcessInTheSink", false, kPluginPath, "World", true},
                                           CancelCase{"SandboxedInTheSink", true, kPluginPath, "World", true},
                                           CancelCase{"SandboxedAwaitingTheAnswer", true,
                                                      Fixture("sandbox_system_call_module.so"), "nap", false}),
                         [](const ::testing::TestParamInfo<CancelCase>& info) {
                           return std::string(info.param.label);
                         });

// A child forked from the host without exec gets a copy of its Module, not
// of its helper, which stays the host's: the child's calls answer empty,
// and releasing its copy leaves the host's module answering.
TEST(SandboxTest, AForkedChildLeavesTheHostsHelperAlone) {
  std::optional<Module> loaded(*LoadSandboxed(kPluginPath));
  const ChildEnd end = RunInChild(
      [&loaded] {
        const std::string answer = loaded->plugin().CallMe("child");
        int wrong = answer.empty() ? 0 : 1;
        if (loaded->failure() != "was called in a process forked from the one that loaded it") wrong |= 2;
        loaded.reset();
        return wrong;
      },
      kChildDeadline);
  EXPECT_TRUE(end.ExitedWith(0)) << end << " (1: the child's call answered, 2: its failure)";
  EXPECT_EQ(loaded->plugin().CallMe("host"), "I am plugin");
  EXPECT_FALSE(loaded->failed()) << loaded->failure();
}

}  // namespace
}  // namespace sayhello::testing
