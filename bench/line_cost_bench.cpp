// What a log line costs a caller: CallMe through the loaded module against
// the floor (one write(2) per line under a mutex), the usual hand-rolled way
// and other loggers, on the same descriptors with the same bytes.
//
// Each benchmark iteration runs three rounds on one sink: the contender and
// the floor with the same number of threads, and the floor with one thread,
// in alternating order, so that the machine's changing load falls on all
// three alike. A round is timed from the common start to the end of its last
// thread, and each round's line count is set for it to last a few
// milliseconds, long against the threads' start. Counters (TableReporter's
// columns):
//   ns_per_line      the contender's wall time over all its lines
//   x_floor          that over the floor's at the same thread count
//   x_floor_1thr     that over the floor's at one thread
//   cpu_ns_per_line  user and system time of all threads over all lines
//   cpu_x_floor      that over the floor's at the same thread count
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <deque>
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

constexpr int kIterations = 10;               // three rounds each
constexpr double kRoundNs = 5e6;              // about how long a round lasts
constexpr std::int64_t kMostLines = 1 << 20;  // per round, for the cheapest lines
constexpr std::int64_t kFewestLinesPerThread = 8;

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

RoundCost RunRound(ThreadTeam& team, std::int64_t lines, const LineWriter& write_line, SinkKind sink) {
  const RoundCost cost = team.Run(lines / team.size(), write_line);
  RewindSink(sink);
  return cost;
}

// One writer's rounds on one team, their costs summed.
class Series {
 public:
  // Runs a trial round and sets the line count from it, so that a round lasts
  // about kRoundNs. Also sets up what each thread keeps for the writer.
  Series(ThreadTeam& team, const LineWriter& write_line, SinkKind sink)
      : team_(team), write_line_(write_line), sink_(sink) {
    const std::int64_t trial = kFewestLinesPerThread * 4 * team.size();
    const double ns_per_line =
        std::max(RunRound(team, trial, write_line, sink).wall_ns, 1.0) / static_cast<double>(trial);
    const auto per_thread = static_cast<std::int64_t>(kRoundNs / ns_per_line) / team.size();
    lines_ = std::clamp(per_thread, kFewestLinesPerThread, kMostLines / team.size()) * team.size();
  }

  // Returns the round's wall time.
  double Run() {
    const RoundCost cost = RunRound(team_, lines_, write_line_, sink_);
    total_ += cost;
    lines_run_ += lines_;
    return cost.wall_ns;
  }

  double WallPerLine() const { return total_.wall_ns / static_cast<double>(lines_run_); }
  double CpuPerLine() const { return total_.cpu_ns / static_cast<double>(lines_run_); }

 private:
  ThreadTeam& team_;
  const LineWriter& write_line_;
  SinkKind sink_;
  std::int64_t lines_ = 0;
  std::int64_t lines_run_ = 0;
  RoundCost total_;
};

void MeasureRow(benchmark::State& state, const Row& row) {
  const int fd = SinkDescriptor(row.sink);
  const std::string name = NameOfSize(row.name.bytes);
  const LineWriter floor = Floor().prepare(fd, name);
  const LineWriter contender = row.contender->prepare(fd, name);
  ThreadTeam team(row.threads);
  ThreadTeam one_thread(1);

  Series measured(team, contender, row.sink);
  Series floor_same(team, floor, row.sink);
  Series floor_one(one_thread, floor, row.sink);
  bool contender_first = false;
  for (auto _ : state) {
    contender_first = !contender_first;
    double wall_ns = 0;
    if (contender_first) wall_ns = measured.Run();
    floor_same.Run();
    if (row.threads > 1) floor_one.Run();
    if (!contender_first) wall_ns = measured.Run();
    state.SetIterationTime(wall_ns * 1e-9);
  }
  const Series& floor_at_one = row.threads > 1 ? floor_one : floor_same;

  state.counters["ns_per_line"] = measured.WallPerLine();
  state.counters["x_floor"] = measured.WallPerLine() / floor_same.WallPerLine();
  state.counters["x_floor_1thr"] = measured.WallPerLine() / floor_at_one.WallPerLine();
  state.counters["cpu_ns_per_line"] = measured.CpuPerLine();
  state.counters["cpu_x_floor"] = measured.CpuPerLine() / floor_same.CpuPerLine();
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
  // Medians of 15 repetitions unless the command line says otherwise: flags
  // given there come later and win. With threads, a row's ratios move from
  // one repetition to the next with the scheduler's choices (a pipe's the
  // most, with its reader thread's), more than a median of a handful can
  // settle; the performance page states the spread measured.
  std::vector<char*> arguments{argv[0], const_cast<char*>("--benchmark_repetitions=15"),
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
