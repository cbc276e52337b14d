// What one log line costs: CallMe through the loaded module against the floor
// (the same bytes, one write(2) per line under a mutex), the usual hand-rolled
// way, and a peer logger, all on the same descriptors with the same bytes.
//
// Counters: ns_per_line is wall time over the lines written by all threads;
// x_floor is ns_per_line over the floor's on the same sink at one thread.
#include <benchmark/benchmark.h>

#include <sayhello/module_loader.h>
#include <sayhello/stdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_sinks.h"
#if SAYHELLO_BENCH_HAVE_PEER
#include "peer_logger.h"
#endif

namespace sayhello::bench {
namespace {

constexpr std::string_view kName = "World";
constexpr int kThreadCounts[] = {1, 2, 4, 8, 16};
constexpr SinkKind kSinks[] = {SinkKind::kDevNull, SinkKind::kRegularFile, SinkKind::kDrainedPipe};

const SayHello& Greeter() {
  static const Module greeter = [] {
    LoadResult loaded = LoadModule(SAYHELLO_BENCH_PLUGIN_PATH);
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().c_str());
      std::exit(1);
    }
    return std::move(loaded).value();
  }();
  return greeter.plugin();
}

// The bytes CallMe("World") writes, stamped now: the floor writes these.
const std::string& ReferenceLine() {
  static const std::string line = [] {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char header[32];
    const std::size_t size = std::strftime(header, sizeof header, "%Y/%m/%d %H:%M:%S ", &local);
    return std::string(header, size) + "hello  " + std::string(kName) + "\n";
  }();
  return line;
}

std::mutex write_mutex;  // the floor's and the hand-rolled way's lock

void WriteFloorLine(int fd) {
  const std::string& line = ReferenceLine();
  const std::lock_guard hold(write_mutex);
  benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
}

// The floor on sink at one thread, sampled just before a contender runs, so
// that the ratio does not drift with the machine's load between benchmarks:
// the median of a few short bursts. Leaves the sink empty for the contender.
double SampleFloorNs(SinkKind sink) {
  constexpr int kLinesPerBurst = 10000;
  const int fd = SinkDescriptor(sink);
  std::array<double, 5> bursts{};
  for (double& ns : bursts) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLinesPerBurst; ++i) WriteFloorLine(fd);
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    ns = spent.count() / kLinesPerBurst;
  }
  RewindSink(sink);
  std::nth_element(bursts.begin(), bursts.begin() + bursts.size() / 2, bursts.end());
  return bursts[bursts.size() / 2];
}

// Runs write_line once per iteration and reports ns_per_line (wall time over
// the lines of all threads; every thread runs the same number of iterations)
// and x_floor, its ratio to the one-thread floor of floor_sink sampled first.
template <class WriteLine>
void MeasureLines(benchmark::State& state, SinkKind floor_sink, WriteLine write_line) {
  static double floor_ns = 0;  // sampled by thread 0 before the start barrier
  if (state.thread_index() == 0) floor_ns = SampleFloorNs(floor_sink);

  // The clock starts at the first line, after the threads' start barrier.
  std::chrono::steady_clock::time_point start;
  bool started = false;
  for (auto _ : state) {
    if (!started) {
      start = std::chrono::steady_clock::now();
      started = true;
    }
    write_line();
  }
  const std::chrono::duration<double, std::nano> wall = std::chrono::steady_clock::now() - start;

  const double ns_per_line = wall.count() / static_cast<double>(state.iterations() * state.threads());
  using Counter = benchmark::Counter;
  state.SetItemsProcessed(state.iterations());
  state.counters["ns_per_line"] = Counter(ns_per_line, Counter::kAvgThreads);
  state.counters["x_floor"] = Counter(ns_per_line / floor_ns, Counter::kAvgThreads);
}

void Floor(benchmark::State& state, SinkKind sink) {
  const int fd = SinkDescriptor(sink);
  MeasureLines(state, sink, [fd] { WriteFloorLine(fd); });
}

void CallMe(benchmark::State& state, SinkKind sink) {
  const SayHello& greeter = Greeter();
  if (state.thread_index() == 0) stdlog::SetSink(stdlog::Sink::Descriptor(SinkDescriptor(sink)));
  MeasureLines(state, sink, [&] { benchmark::DoNotOptimize(greeter.CallMe(kName)); });
}

void CallMeDiscarding(benchmark::State& state) {
  const SayHello& greeter = Greeter();
  if (state.thread_index() == 0) stdlog::SetSink(stdlog::Sink::Discard());
  MeasureLines(state, SinkKind::kDevNull, [&] { benchmark::DoNotOptimize(greeter.CallMe(kName)); });
}

// The usual hand-rolled logger: local time and snprintf for every line.
void HandRolled(benchmark::State& state, SinkKind sink) {
  const int fd = SinkDescriptor(sink);
  MeasureLines(state, sink, [&] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char line[256];
    const int size = std::snprintf(line, sizeof line, "%04d/%02d/%02d %02d:%02d:%02d %s %.*s\n", local.tm_year + 1900,
                                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, "hello ",
                                   static_cast<int>(kName.size()), kName.data());
    const std::lock_guard hold(write_mutex);
    benchmark::DoNotOptimize(write(fd, line, static_cast<std::size_t>(size)));
  });
}

#if SAYHELLO_BENCH_HAVE_PEER
void Peer(benchmark::State& state, SinkKind sink) {
  const int fd = SinkDescriptor(sink);
  MeasureLines(state, sink, [&] { PeerLogLine(fd, kName); });
}
#endif

// Check, load, initialise and look up, then unload: the whole cost of a
// module that is not loaded yet.
void LoadModuleCost(benchmark::State& state) {
  stdlog::SetSink(stdlog::Sink::Discard());  // each load announces itself
  for (auto _ : state) {
    const LoadResult loaded = LoadModule(SAYHELLO_BENCH_MODULE_COPY_PATH, {.unload_when_released = true});
    if (!loaded) state.SkipWithError(loaded.error().c_str());
  }
}

// The checks alone, without the dynamic loader.
void CheckModuleFileCost(benchmark::State& state) {
  for (auto _ : state) {
    if (!CheckModuleFile(SAYHELLO_BENCH_PLUGIN_PATH)) state.SkipWithError("refused");
  }
}

void WithThreadCounts(benchmark::internal::Benchmark* benchmark) {
  for (const int threads : kThreadCounts) benchmark->Threads(threads);
  benchmark->UseRealTime();
}

void RegisterAll() {
  for (const SinkKind sink : kSinks) {
    const std::string name = SinkName(sink);
    WithThreadCounts(benchmark::RegisterBenchmark(("floor/" + name).c_str(), Floor, sink));
    WithThreadCounts(benchmark::RegisterBenchmark(("CallMe/" + name).c_str(), CallMe, sink));
    WithThreadCounts(benchmark::RegisterBenchmark(("hand-rolled/" + name).c_str(), HandRolled, sink));
#if SAYHELLO_BENCH_HAVE_PEER
    WithThreadCounts(benchmark::RegisterBenchmark(("spdlog/" + name).c_str(), Peer, sink));
#endif
  }
  WithThreadCounts(benchmark::RegisterBenchmark("CallMe/discard", CallMeDiscarding));
  benchmark::RegisterBenchmark("LoadModule/check+load+lookup+unload", LoadModuleCost);
  benchmark::RegisterBenchmark("CheckModuleFile", CheckModuleFileCost);
}

}  // namespace
}  // namespace sayhello::bench

int main(int argc, char** argv) {
  // Defaults for this machine's kind of noise: several repetitions, their
  // median and spread. Flags given on the command line come later and win.
  std::vector<char*> arguments{argv[0], const_cast<char*>("--benchmark_repetitions=5"),
                               const_cast<char*>("--benchmark_report_aggregates_only=true"),
                               const_cast<char*>("--benchmark_min_time=0.2")};
  arguments.insert(arguments.end(), argv + 1, argv + argc);
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  argv = arguments.data();
  argc = count;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  sayhello::bench::RegisterAll();
  sayhello::bench::Greeter();  // the first load's "plugin init" goes to standard error, once
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
