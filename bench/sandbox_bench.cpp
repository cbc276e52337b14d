// What a sandboxed module's CallMe costs beside the same module in the
// process: one round trip over the helper's channel, and its log line sent
// back and written here. A bare round trip over a Unix socket to another
// process, the least any call to another process costs, stands beside them.
// The helper's resident memory (its supervisor and the sandboxed process
// together) is reported as helper_rss_kib, and how often a calling thread
// went to sleep per call as sleeps_per_call. With 8 threads the calls take
// turns over the one channel: the time per call is the time of one round
// trip plus the hand-over between threads.
#include <benchmark/benchmark.h>

#include <sayhello/module_loader.h>
#include <sayhello/stdlog.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sayhello::bench {
namespace {

namespace fs = std::filesystem;

// The resident memory of each process this one started and of the processes
// they started, in KiB: the sandbox helper and its sandboxed process.
double DescendantsResidentKib(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child = 0; children >> child;) {
      std::ifstream status("/proc/" + std::to_string(child) + "/status");
      for (std::string field; status >> field;) {
        if (field == "VmRSS:") {
          double kib = 0;
          status >> kib;
          total += kib;
        }
      }
      total += DescendantsResidentKib(child);
    }
  }
  return total;
}

// The module each row calls, loaded once for all its threads.
struct Loaded {
  std::optional<Module> module;
  int sink = -1;
};
Loaded loaded;

void Setup(bool sandbox, bool discard) {
  loaded.sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  stdlog::SetSink(discard ? stdlog::Sink::Discard() : stdlog::Sink::Descriptor(loaded.sink));
  auto module = LoadModule(SAYHELLO_BENCH_PLUGIN_PATH, {.sandbox = sandbox});
  if (module) loaded.module.emplace(std::move(module).value());
}

void Teardown() {
  loaded.module.reset();
  stdlog::SetSink(stdlog::Sink::Descriptor(2));
  close(loaded.sink);
}

void CallMe(benchmark::State& state) {
  if (!loaded.module) {
    state.SkipWithError("cannot load the module");
    return;
  }
  const SayHello& plugin = loaded.module->plugin();
  rusage before{};
  getrusage(RUSAGE_THREAD, &before);
  for (auto _ : state) benchmark::DoNotOptimize(plugin.CallMe("World"));
  rusage after{};
  getrusage(RUSAGE_THREAD, &after);
  // Each thread's own voluntary context switches, averaged over the threads.
  state.counters["sleeps_per_call"] = benchmark::Counter(
      static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) / static_cast<double>(state.iterations()),
      benchmark::Counter::kAvgThreads);
  if (loaded.module->failed()) state.SkipWithError(loaded.module->failure().c_str());
  if (state.thread_index() == 0 && loaded.module->sandboxed()) {
    state.counters["helper_rss_kib"] = DescendantsResidentKib(getpid());
  }
}

// One row per way of loading and logging, each at 1 and 8 threads.
template <bool kSandbox, bool kDiscard>
void SetupRow(const benchmark::State&) {
  Setup(kSandbox, kDiscard);
}
void TeardownRow(const benchmark::State&) { Teardown(); }

[[maybe_unused]] const bool registered = [] {
  const std::pair<const char*, void (*)(const benchmark::State&)> rows[] = {
      {"Sandbox/in-process/devnull", SetupRow<false, false>},
      {"Sandbox/sandboxed/devnull", SetupRow<true, false>},
      {"Sandbox/sandboxed/discard", SetupRow<true, true>},
  };
  for (const auto& [name, setup] : rows) {
    benchmark::RegisterBenchmark(name, CallMe)
        ->Setup(setup)
        ->Teardown(TeardownRow)
        ->Threads(1)
        ->Threads(8)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

// The bare round trip: "World" to a child process over a Unix stream socket
// and 11 bytes back, as the sandbox's smallest call does without its frames.
void SocketRoundTrip(benchmark::State& state) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    char buffer[64];
    while (read(ends[1], buffer, sizeof buffer) > 0) {
      if (write(ends[1], "I am plugin", 11) != 11) break;
    }
    _exit(0);
  }
  close(ends[1]);
  char answer[64];
  for (auto _ : state) {
    if (write(ends[0], "World", 5) != 5 || read(ends[0], answer, sizeof answer) <= 0) {
      state.SkipWithError("the echo process went");
      break;
    }
  }
  close(ends[0]);
  waitpid(child, nullptr, 0);
}
BENCHMARK(SocketRoundTrip)->Name("Sandbox/socket-round-trip")->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sayhello::bench
