// What a log line costs a caller: CallMe through the loaded module against
// the floor (one write(2) per line under a mutex), the usual hand-rolled way
// and other loggers, on the same descriptors with the same bytes.
//
// Each benchmark iteration runs three rounds of the same number of lines on
// one sink: the contender and the floor with the same number of threads, and
// the floor with one thread, in alternating order, so that the machine's
// changing load falls on all three alike. A round is timed from the common
// start to the end of its last thread. Counters (TableReporter's columns):
//   ns_per_line      the contender's wall time over all its lines
//   x_floor          that over the floor's at the same thread count
//   x_floor_1thr     that over the floor's at one thread
//   cpu_ns_per_line  user and system time of all threads over all lines
//   cpu_x_floor      that over the floor's at the same thread count
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "bench_sinks.h"
#include "contenders.h"
#include "table_reporter.h"
#include "thread_team.h"

namespace sayhello::bench {
namespace {

constexpr int kThreadCounts[] = {1, 2, 4, 8, 16, 64};
constexpr SinkKind kSinks[] = {SinkKind::kDevNull, SinkKind::kRegularFile, SinkKind::kDrainedPipe};

struct NameSize {
  std::size_t bytes;
  const char* label;
};
constexpr NameSize kShortName = {5, "5B"};  // "World": a 33-byte line
constexpr NameSize kLongerNames[] = {{200, "200B"}, {4 << 10, "4KiB"}, {64 << 10, "64KiB"}, {1 << 20, "1MiB"}};

constexpr int kIterations = 6;  // three rounds each
// A round writes about this many bytes, within these line counts: enough
// lines to average over, few enough that a megabyte name stays quick.
constexpr std::int64_t kBytesPerRound = 32 << 20;
constexpr std::int64_t kMostLines = 4096;
constexpr std::int64_t kFewestLines = 32;

struct Row {
  const Contender* contender;
  SinkKind sink;
  const char* sink_label;
  int threads;
  NameSize name;
};

std::string NameOfSize(std::size_t bytes) {
  return bytes == kShortName.bytes ? std::string("World") : std::string(bytes, 'n');
}

// The lines of one round, a whole number of them per thread.
std::int64_t LinesPerRound(const Row& row) {
  const auto line_bytes = static_cast<std::int64_t>(row.name.bytes) + 28;
  const std::int64_t lines = std::clamp(kBytesPerRound / line_bytes, kFewestLines, kMostLines);
  return (lines + row.threads - 1) / row.threads * row.threads;
}

RoundCost RunRound(ThreadTeam& team, std::int64_t lines, const LineWriter& write_line, SinkKind sink) {
  const RoundCost cost = team.Run(lines / team.size(), write_line);
  RewindSink(sink);
  return cost;
}

void MeasureRow(benchmark::State& state, const Row& row) {
  const int fd = SinkDescriptor(row.sink);
  const std::string name = NameOfSize(row.name.bytes);
  const LineWriter floor = Floor().prepare(fd, name);
  const LineWriter contender = row.contender->prepare(fd, name);
  const std::int64_t lines = LinesPerRound(row);
  ThreadTeam team(row.threads);
  std::optional<ThreadTeam> one_thread;
  if (row.threads > 1) one_thread.emplace(1);

  // Untimed: what each thread of each contender sets up on its first line.
  RunRound(team, team.size(), floor, row.sink);
  RunRound(team, team.size(), contender, row.sink);

  RoundCost measured;
  RoundCost floor_same;
  RoundCost floor_one;
  bool contender_first = false;
  for (auto _ : state) {
    contender_first = !contender_first;
    RoundCost cost;
    if (contender_first) cost = RunRound(team, lines, contender, row.sink);
    floor_same += RunRound(team, lines, floor, row.sink);
    floor_one += one_thread ? RunRound(*one_thread, lines, floor, row.sink) : floor_same;
    if (!contender_first) cost = RunRound(team, lines, contender, row.sink);
    measured += cost;
    state.SetIterationTime(cost.wall_ns * 1e-9);
  }
  if (!one_thread) floor_one = floor_same;

  const double all_lines = static_cast<double>(lines * state.iterations());
  state.counters["ns_per_line"] = measured.wall_ns / all_lines;
  state.counters["x_floor"] = measured.wall_ns / floor_same.wall_ns;
  state.counters["x_floor_1thr"] = measured.wall_ns / floor_one.wall_ns;
  state.counters["cpu_ns_per_line"] = measured.cpu_ns / all_lines;
  state.counters["cpu_x_floor"] = measured.cpu_ns / floor_same.cpu_ns;
}

void Register(std::deque<Row>& rows, const Row& row) {
  if (row.name.bytes > row.contender->longest_name) return;
  const Row& kept = rows.emplace_back(row);
  const std::string name = std::string(row.contender->name) + '/' + row.sink_label +
                           "/threads:" + std::to_string(row.threads) + "/name:" + row.name.label;
  benchmark::RegisterBenchmark(name.c_str(), [&kept](benchmark::State& state) { MeasureRow(state, kept); })
      ->UseManualTime()
      ->Iterations(kIterations)
      ->Unit(benchmark::kMillisecond);
}

void RegisterAll(std::deque<Row>& rows) {
  for (const SinkKind sink : kSinks) {
    for (const Contender& contender : Contenders()) {
      for (const int threads : kThreadCounts) Register(rows, {&contender, sink, SinkName(sink), threads, kShortName});
      for (const NameSize& name : kLongerNames) Register(rows, {&contender, sink, SinkName(sink), 1, name});
    }
  }
  for (const int threads : kThreadCounts) {
    Register(rows, {&CallMeDiscarding(), SinkKind::kDevNull, "discard", threads, kShortName});
  }
}

}  // namespace
}  // namespace sayhello::bench

int main(int argc, char** argv) {
  // Medians of 5 repetitions unless the command line says otherwise: flags
  // given there come later and win.
  std::vector<char*> arguments{argv[0], const_cast<char*>("--benchmark_repetitions=5"),
                               const_cast<char*>("--benchmark_report_aggregates_only=true"),
                               const_cast<char*>("--benchmark_counters_tabular=true")};
  arguments.insert(arguments.end(), argv + 1, argv + argc);
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
  std::deque<sayhello::bench::Row> rows;  // registered benchmarks refer to them
  sayhello::bench::RegisterAll(rows);
  sayhello::bench::TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
