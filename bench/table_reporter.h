// Google Benchmark's console output, followed by a Markdown table of the
// medians (or of the single runs, without repetitions) of the line
// benchmarks, ready for the README.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

namespace sayhello::bench {

// The counters every line benchmark reports, in the table's column order:
// counter name and column title.
inline const std::vector<std::pair<std::string, std::string>> kLineColumns = {
    {"ns_per_line", "ns/line"},         {"x_floor", "x floor"},         {"x_floor_1thr", "x 1-thread floor"},
    {"cpu_ns_per_line", "CPU ns/line"}, {"cpu_x_floor", "CPU x floor"},
};

// Benchmarks named "contender/sink/key:value/..." with the counters above
// become rows; the name's parts become the first columns, headed by their
// keys. Other benchmarks appear in the console output only.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::string> keys_;
};

}  // namespace sayhello::bench
