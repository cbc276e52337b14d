/*
 * Adds a Markdown table to Google Benchmark's console output. Each run passed to ReportRuns is
 * first printed by the console reporter, and a qualifying run is also turned into a row of text
 * cells. The row holds the parts of the run's name, then the line counters formatted to three
 * significant figures. Finalize prints the console reporter's ending, then one header, one
 * alignment line and the stored rows. The header's first columns come from the longest key list
 * seen in any row.
 */
#include "table_reporter.h"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace sayhello::bench {
namespace {

// Splits on each '/', so "spdlog/file/threads:4" gives three parts.
std::vector<std::string> Split(const std::string& name) {
  std::vector<std::string> parts;
  std::istringstream stream(name);
  for (std::string part; std::getline(stream, part, '/');) parts.push_back(part);
  return parts;
}

// Three significant figures, without exponents: 1234, 12.3, 1.23, 0.00312.
std::string Format(double value) {
  const double magnitude = std::fabs(value);
  int decimals = 0;
  if (magnitude < 100) decimals = 1;
  if (magnitude < 10) decimals = 2;
  // For 0.00312, log10 is about -2.5, its floor is -3, so 2 - (-3) gives 5 decimals. Zero skips
  // this and prints "0.00".
  if (magnitude < 1 && magnitude > 0) decimals = 2 - static_cast<int>(std::floor(std::log10(magnitude)));
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// With repetitions, only the median aggregate makes a row, and single repetitions are left out;
// without them, each run does.
bool Tabled(const benchmark::BenchmarkReporter::Run& run) {
  if (run.run_type == benchmark::BenchmarkReporter::Run::RT_Aggregate) return run.aggregate_name == "median";
  return run.repetitions <= 1;
}

}  // namespace

void TableReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    // A run lacking the table's first counter is not a line benchmark.
    if (!Tabled(run) || run.error_occurred || !run.counters.contains(kLineColumns.front().first)) continue;
    std::vector<std::string> row;
    std::vector<std::string> keys = {"contender", "sink"};
    for (const std::string& part : Split(run.run_name.function_name)) {
      const std::size_t colon = part.find(':');
      // The first two parts fill the fixed contender and sink columns. A later "key:value" part
      // adds its key as a column title and its value as the cell, so "threads:4" adds "threads"
      // and "4".
      if (row.size() >= 2 && colon != std::string::npos) keys.push_back(part.substr(0, colon));
      row.push_back(colon == std::string::npos ? part : part.substr(colon + 1));
    }
    for (const auto& [counter, title] : kLineColumns) {
      const auto found = run.counters.find(counter);
      row.push_back(found == run.counters.end() ? "" : Format(found->second.value));
    }
    // The longest key list becomes the header, as rows may have different numbers of parts.
    if (keys.size() > keys_.size()) keys_ = keys;
    rows_.push_back(std::move(row));
  }
}

void TableReporter::Finalize() {
  ConsoleReporter::Finalize();
  if (rows_.empty()) return;
  std::ostream& out = GetOutputStream();
  std::vector<std::string> titles = keys_;
  for (const auto& [counter, title] : kLineColumns) titles.push_back(title);
  out << "\n|";
  for (const std::string& title : titles) out << ' ' << title << " |";
  out << "\n|";
  // Name columns are left-aligned and counter columns right-aligned, which is the ":" in "---:".
  for (std::size_t i = 0; i < titles.size(); ++i) out << (i < keys_.size() ? "---|" : "---:|");
  out << '\n';
  for (const std::vector<std::string>& row : rows_) {
    out << '|';
    for (const std::string& cell : row) out << ' ' << cell << " |";
    out << '\n';
  }
}

}  // namespace sayhello::bench
