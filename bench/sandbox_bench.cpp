// What a sandboxed module costs: its CallMe beside the bare round trip to
// another process over the kind of socket its channel is, the least any call
// to another process costs; how long one takes to start; and the memory its
// helper takes.
//
// Sandbox/call/<sink>/threads:N: each iteration runs two rounds of about a
// millisecond with the same threads, in alternating order, so that the
// machine's changing load falls on both alike: CallMe("World") of the
// sandboxed greeter, its line written to /dev/null or discarded by the
// logger, and the bare round trip ("World" to a process that answers "I am
// plugin", on a Unix sequenced-packet socket like the sandbox's channel).
// Calls from several threads take turns, one request and its answer at a
// time, in both. A round is timed from the common start to the end of its
// last thread. Counters, medians over the iterations:
//   us_per_call   a round's wall time over its calls
//   bare_trip_us  the bare round trip's
//   x_bare_trip   the one over the other, of the two rounds run together
//   cpu_x_bare_trip  the calling threads' processor time per call over the
//                 bare trip's: what the host's side adds
// Sandbox/in-process/devnull: the greeter loaded in the process, against the
// same bare trip. Sandbox/socket-kind: the bare round trip on a
// sequenced-packet socket against one on a stream socket (x_stream).
// Sandbox/start: LoadModule with {.sandbox = true} through the first answer
// (end_ms: releasing the module, its helper gone). Sandbox/memory: the
// helper's memory, as the kernel counts it (/proc/PID/smaps_rollup): resident
// and proportional (Pss: a page shared by n processes counts 1/n in each) of
// the supervisor and the module's process, and what each sandboxed module
// adds to the host's heap in use and resident memory.
#include <benchmark/benchmark.h>

#include <sayhello/module_loader.h>
#include <sayhello/stdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "thread_team.h"

namespace sayhello::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRoundNs = 1e6;  // about how long a round lasts
constexpr std::int64_t kFewestCallsPerThread = 8;

// A process that answers each message "I am plugin" over one socket of the
// given type; calls from several threads take turns.
class EchoProcess {
 public:
  explicit EchoProcess(int type) {
    int ends[2];
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      close(ends[0]);
      static char buffer[64 << 10];
      while (read(ends[1], buffer, sizeof buffer) > 0) {
        if (write(ends[1], "I am plugin", 11) != 11) break;
      }
      _exit(0);
    }
    close(ends[1]);
    fd_ = ends[0];
  }
  EchoProcess(const EchoProcess&) = delete;
  EchoProcess& operator=(const EchoProcess&) = delete;
  ~EchoProcess() {
    if (fd_ >= 0) close(fd_);
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }

  bool ok() const { return fd_ >= 0 && child_ > 0; }

  void Trip() {
    const std::lock_guard turn(turn_);
    char answer[64];
    if (write(fd_, "World", 5) != 5 || read(fd_, answer, sizeof answer) != 11) failed_ = true;
  }
  bool failed() const { return failed_; }

 private:
  int fd_ = -1;
  pid_t child_ = -1;
  std::mutex turn_;
  bool failed_ = false;
};

// One kind of call's rounds on one team.
class Series {
 public:
  // Runs a trial round and sets the call count from it, so that a round
  // lasts about kRoundNs.
  Series(ThreadTeam& team, LineWriter call) : team_(team), call_(std::move(call)) {
    const std::int64_t trial = kFewestCallsPerThread * team.size();
    const double ns_per_call = std::max(team.Run(trial / team.size(), call_).wall_ns, 1.0) / static_cast<double>(trial);
    calls_ =
        std::max(static_cast<std::int64_t>(kRoundNs / ns_per_call) / team.size(), kFewestCallsPerThread) * team.size();
  }

  // Runs a round; gives its cost per call, in microseconds.
  RoundCost Run() {
    RoundCost cost = team_.Run(calls_ / team_.size(), call_);
    cost.wall_ns /= 1e3 * static_cast<double>(calls_);
    cost.cpu_ns /= 1e3 * static_cast<double>(calls_);
    return cost;
  }

 private:
  ThreadTeam& team_;
  LineWriter call_;
  std::int64_t calls_ = 0;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

// Medians over the rounds of two series run in alternating order, and of
// the ratios of the rounds run next to each other, which the machine's load
// at that moment falls on alike.
struct Pairs {
  double a_us = 0;
  double b_us = 0;
  double a_over_b = 0;
  double cpu_a_over_b = 0;
};

Pairs Interleave(benchmark::State& state, Series& a, Series& b) {
  std::vector<double> a_us;
  std::vector<double> b_us;
  std::vector<double> ratios;
  std::vector<double> cpu_ratios;
  bool a_first = false;
  for (auto _ : state) {
    a_first = !a_first;
    RoundCost a_cost;
    if (a_first) a_cost = a.Run();
    const RoundCost b_cost = b.Run();
    if (!a_first) a_cost = a.Run();
    state.SetIterationTime(a_cost.wall_ns * 1e-6);
    a_us.push_back(a_cost.wall_ns);
    b_us.push_back(b_cost.wall_ns);
    ratios.push_back(a_cost.wall_ns / b_cost.wall_ns);
    cpu_ratios.push_back(a_cost.cpu_ns / b_cost.cpu_ns);
  }
  return {Median(a_us), Median(b_us), Median(ratios), Median(cpu_ratios)};
}

// The logger's sink for a row, restored after it.
class RowSink {
 public:
  explicit RowSink(bool discard) : fd_(open("/dev/null", O_WRONLY | O_CLOEXEC)) {
    stdlog::SetSink(discard ? stdlog::Sink::Discard() : stdlog::Sink::Descriptor(fd_));
  }
  RowSink(const RowSink&) = delete;
  RowSink& operator=(const RowSink&) = delete;
  ~RowSink() {
    stdlog::SetSink(stdlog::Sink::Descriptor(2));
    close(fd_);
  }

 private:
  int fd_;
};

void CallsAgainstTheBareTrip(benchmark::State& state, bool sandbox, bool discard) {
  const RowSink sink(discard);
  const LoadResult loaded = LoadModule(SAYHELLO_BENCH_PLUGIN_PATH, {.sandbox = sandbox});
  if (!loaded) {
    state.SkipWithError(loaded.error().c_str());
    return;
  }
  EchoProcess echo(SOCK_SEQPACKET);
  if (!echo.ok()) {
    state.SkipWithError("cannot start the echo process");
    return;
  }
  ThreadTeam team(static_cast<int>(state.range(0)));
  const SayHello& plugin = loaded->plugin();
  Series calls(team, [&plugin] { benchmark::DoNotOptimize(plugin.CallMe("World")); });
  Series trips(team, [&echo] { echo.Trip(); });
  const Pairs pairs = Interleave(state, calls, trips);
  if (loaded->failed()) state.SkipWithError(loaded->failure().c_str());
  if (echo.failed()) state.SkipWithError("the echo process went");
  state.counters["us_per_call"] = pairs.a_us;
  state.counters["bare_trip_us"] = pairs.b_us;
  state.counters["x_bare_trip"] = pairs.a_over_b;
  state.counters["cpu_x_bare_trip"] = pairs.cpu_a_over_b;
}

void SocketKinds(benchmark::State& state) {
  EchoProcess packets(SOCK_SEQPACKET);
  EchoProcess stream(SOCK_STREAM);
  if (!packets.ok() || !stream.ok()) {
    state.SkipWithError("cannot start the echo processes");
    return;
  }
  ThreadTeam team(static_cast<int>(state.range(0)));
  Series packet_trips(team, [&packets] { packets.Trip(); });
  Series stream_trips(team, [&stream] { stream.Trip(); });
  const Pairs pairs = Interleave(state, packet_trips, stream_trips);
  state.counters["seqpacket_us"] = pairs.a_us;
  state.counters["stream_us"] = pairs.b_us;
  state.counters["x_stream"] = pairs.a_over_b;
}

double Milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

void StartToFirstAnswer(benchmark::State& state) {
  const RowSink sink(false);
  double end_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::optional<LoadResult> loaded(LoadModule(SAYHELLO_BENCH_PLUGIN_PATH, {.sandbox = true}));
    if (!*loaded || (*loaded)->plugin().CallMe("World") != "I am plugin") {
      state.SkipWithError("the sandboxed module did not answer");
      break;
    }
    const auto answered = Clock::now();
    loaded.reset();
    end_ms += Milliseconds(Clock::now() - answered);
    state.SetIterationTime(std::chrono::duration<double>(answered - start).count());
  }
  state.counters["end_ms"] = end_ms / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

// The children of process pid.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child = 0; list >> child;) children.push_back(child);
  return children;
}

// Rss and Pss of process pid, in KiB.
std::pair<double, double> ResidentKib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  double rss = 0;
  double pss = 0;
  for (std::string field; rollup >> field;) {
    if (field == "Rss:") rollup >> rss;
    if (field == "Pss:") rollup >> pss;
  }
  return {rss, pss};
}

void HelperMemory(benchmark::State& state) {
  constexpr int kModules = 16;
  const RowSink sink(false);
  for (auto _ : state) {
    const auto host_before = ResidentKib(getpid());
    const auto heap_before = mallinfo2().uordblks;
    std::vector<Module> modules;
    for (int i = 0; i < kModules; ++i) {
      LoadResult loaded = LoadModule(SAYHELLO_BENCH_PLUGIN_PATH, {.sandbox = true});
      if (!loaded || loaded->plugin().CallMe("World") != "I am plugin") {
        state.SkipWithError("the sandboxed module did not answer");
        return;
      }
      modules.push_back(std::move(loaded).value());
    }
    const auto host_after = ResidentKib(getpid());
    const auto heap_after = mallinfo2().uordblks;
    std::pair<double, double> supervisors;
    std::pair<double, double> module_processes;
    for (const pid_t supervisor : ChildrenOf(getpid())) {
      const auto kib = ResidentKib(supervisor);
      supervisors.first += kib.first;
      supervisors.second += kib.second;
      for (const pid_t module_process : ChildrenOf(supervisor)) {
        const auto process_kib = ResidentKib(module_process);
        module_processes.first += process_kib.first;
        module_processes.second += process_kib.second;
      }
    }
    state.counters["supervisor_rss_kib"] = supervisors.first / kModules;
    state.counters["supervisor_pss_kib"] = supervisors.second / kModules;
    state.counters["module_rss_kib"] = module_processes.first / kModules;
    state.counters["module_pss_kib"] = module_processes.second / kModules;
    state.counters["host_heap_kib"] = static_cast<double>(heap_after - heap_before) / 1024 / kModules;
    state.counters["host_rss_kib"] = (host_after.first - host_before.first) / kModules;
  }
}

// The rows of rounds against rounds: at 1 and 8 threads, 100 pairs each.
void AsRounds(benchmark::internal::Benchmark* row) {
  row->ArgName("threads")->Arg(1)->Arg(8)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);
}

[[maybe_unused]] const bool registered = [] {
  const std::pair<const char*, std::pair<bool, bool>> rows[] = {
      {"Sandbox/call/devnull", {true, false}},
      {"Sandbox/call/discard", {true, true}},
      {"Sandbox/in-process/devnull", {false, false}},
  };
  for (const auto& [name, options] : rows) {
    const auto [sandbox, discard] = options;
    AsRounds(benchmark::RegisterBenchmark(name, [sandbox = sandbox, discard = discard](benchmark::State& state) {
      CallsAgainstTheBareTrip(state, sandbox, discard);
    }));
  }
  AsRounds(benchmark::RegisterBenchmark("Sandbox/socket-kind", SocketKinds));
  benchmark::RegisterBenchmark("Sandbox/start", StartToFirstAnswer)
      ->UseManualTime()
      ->Iterations(20)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Sandbox/memory", HelperMemory)->Iterations(1);
  return true;
}();

}  // namespace
}  // namespace sayhello::bench
