// Instructions per line, free of timing noise: runs each contender for a
// fixed number of lines under callgrind and prints the user-space
// instructions each line costs above a bare loop (the harness's own cost),
// and above the floor. System calls run in the kernel and are not counted,
// so the figures hold on any machine; they judge a change to the per-line
// path where timings cannot.
//
//   sayhello-line-instructions [--valgrind PATH] [--lines N]
//   sayhello-line-instructions --run CONTENDER LINES   (what callgrind runs)
//
// Exits 77 when valgrind cannot be run, 1 when a measured run fails.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_sinks.h"
#include "contenders.h"

extern char** environ;

// The only function callgrind counts in: the measured lines and nothing else.
extern "C" [[gnu::noinline]] void sayhello_bench_measured_lines(const sayhello::bench::LineWriter* write_line,
                                                                std::int64_t lines) {
  // Callgrind's --toggle-collect names this function, so only the instructions run inside it are
  // counted, including those of the writer calls it makes. noinline and C linkage keep the symbol
  // present under exactly this name.
  for (std::int64_t i = 0; i < lines; ++i) (*write_line)();
}

namespace sayhello::bench {
namespace {

// Returned when valgrind cannot be started, as distinct from 1 for a failed measured run.
constexpr int kSkipped = 77;
constexpr std::int64_t kWarmUpLines = 1000;  // first-use costs, not counted

int RunContender(const char* contender_name, const char* lines_text) {
  const Contender* contender = FindContender(contender_name);
  // strtoll gives 0 for text that is not a number, which the check below rejects along with
  // negative counts.
  const std::int64_t lines = std::strtoll(lines_text, nullptr, 10);
  if (contender == nullptr || lines <= 0) {
    std::fprintf(stderr, "unknown contender or bad line count: %s %s\n", contender_name, lines_text);
    return 1;
  }
  const std::string name = "World";
  // Every contender writes to /dev/null here. name must outlive write_line, because the closure
  // may keep a reference to it.
  const LineWriter write_line = contender->prepare(SinkDescriptor(SinkKind::kDevNull), name);
  // Run before the measured function, so the one-time costs of the first lines fall outside the
  // counted region.
  for (std::int64_t i = 0; i < kWarmUpLines; ++i) write_line();
  sayhello_bench_measured_lines(&write_line, lines);
  return 0;
}

// One callgrind run: its output and log files, its child's pid (-1 until spawned), and the summary
// count. The count stays empty unless the child exits with 0 and the summary is read.
struct Measurement {
  std::string contender;
  std::string out_file;
  std::string log_file;
  pid_t pid = -1;
  std::optional<std::uint64_t> instructions;
};

std::string SelfPath() {
  std::string path(4096, '\0');
  // readlink does not terminate the text, so the string is cut to the length it returns. On
  // failure the path is empty.
  const ssize_t size = readlink("/proc/self/exe", path.data(), path.size());
  path.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  return path;
}

// Starts callgrind on this program's --run mode; its output goes to the log.
// Returns the spawn error, or 0.
int Start(Measurement& measurement, const std::string& valgrind, const std::string& lines) {
  const std::string self = SelfPath();
  // Collection starts off and is switched on only inside sayhello_bench_measured_lines. The child
  // is this same program in --run mode.
  std::vector<std::string> words = {valgrind,
                                    "--tool=callgrind",
                                    "--collect-atstart=no",
                                    "--toggle-collect=sayhello_bench_measured_lines",
                                    "--callgrind-out-file=" + measurement.out_file,
                                    self,
                                    "--run",
                                    measurement.contender,
                                    lines};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes to the log, created or truncated with owner-only permissions.
  // Standard error is then duplicated onto it, so both streams land in the log.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, measurement.log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // posix_spawnp returns its error rather than setting errno. A missing valgrind shows up here.
  const int error = posix_spawnp(&measurement.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

// The events callgrind collected: its "summary:" line.
std::optional<std::uint64_t> CollectedInstructions(const std::string& out_file) {
  std::ifstream in(out_file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("summary:")) return std::strtoull(line.c_str() + 8, nullptr, 10);
  }
  return std::nullopt;
}

void PrintLog(const std::string& log_file) {
  std::ifstream in(log_file);
  for (std::string line; std::getline(in, line);) std::fprintf(stderr, "  %s\n", line.c_str());
}

int Report(const std::string& valgrind, std::int64_t lines) {
  // mkdtemp fills in the X's in place, giving each report a fresh folder for its files.
  char folder[] = "/tmp/sayhello-line-instructions-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    std::perror("temporary folder");
    return 1;
  }
  std::vector<Measurement> measurements;
  const auto add = [&](std::string_view contender) {
    const std::string base = std::string(folder) + '/' + std::string(contender);
    measurements.push_back({std::string(contender), base + ".out", base + ".log", -1, std::nullopt});
  };
  // The order matters: the bare loop comes first and the floor second, because the figures below
  // read both by position.
  add(BareLoop().name);
  for (const Contender& contender : Contenders()) add(contender.name);
  add(CallMeDiscarding().name);

  int result = 0;
  // All runs start before any is awaited, so they proceed side by side. A spawn failure stops
  // further starts and marks the report skipped, but the runs already started are still waited
  // for.
  for (Measurement& measurement : measurements) {
    if (const int error = Start(measurement, valgrind, std::to_string(lines)); error != 0) {
      std::fprintf(stderr, "cannot run %s: %s\n", valgrind.c_str(), std::strerror(error));
      result = kSkipped;
      break;
    }
  }
  for (Measurement& measurement : measurements) {
    if (measurement.pid < 0) continue;
    int status = 0;
    while (waitpid(measurement.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
      measurement.instructions = CollectedInstructions(measurement.out_file);
    // A run without a count fails the report, unless the report is already marked skipped.
    if (!measurement.instructions && result == 0) result = 1;
    if (!measurement.instructions) {
      std::fprintf(stderr, "callgrind run of %s failed:\n", measurement.contender.c_str());
      PrintLog(measurement.log_file);
    }
    std::remove(measurement.out_file.c_str());
    std::remove(measurement.log_file.c_str());
  }
  rmdir(folder);
  if (result != 0) return result;

  const auto per_line = [lines](const Measurement& measurement) {
    return static_cast<double>(*measurement.instructions) / static_cast<double>(lines);
  };
  const double bare = per_line(measurements.front());
  // The floor's count above the bare loop. Take a bare loop of 10, a floor of 100 and a contender
  // of 160 per line: the contender's row shows 150, and 150 - 90 gives +60.
  const double floor = per_line(measurements[1]) - bare;
  std::printf("User-space instructions per line (callgrind), %" PRId64
              " lines of 33 bytes to /dev/null\nat one thread, above a bare loop of %.1f per line:\n\n",
              lines, bare);
  std::printf("| contender | instructions/line | above the floor |\n|---|---:|---:|\n");
  for (auto it = measurements.begin() + 1; it != measurements.end(); ++it) {
    const double above_bare = per_line(*it) - bare;
    std::printf("| %s | %.0f | %+.0f |\n", it->contender.c_str(), above_bare, above_bare - floor);
  }
  return 0;
}

}  // namespace
}  // namespace sayhello::bench

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--run") == 0) return sayhello::bench::RunContender(argv[2], argv[3]);
  std::string valgrind = "valgrind";
  std::int64_t lines = 20000;
  // Options come in pairs after the program name, so an even argc means one of them lacks its
  // value.
  bool understood = argc % 2 == 1;
  for (int i = 1; understood && i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--valgrind") == 0) {
      valgrind = argv[i + 1];
    } else if (std::strcmp(argv[i], "--lines") == 0) {
      // Counts below 1, and text that is not a number, become 1, which keeps the per-line division
      // from dividing by zero.
      lines = std::max<std::int64_t>(1, std::strtoll(argv[i + 1], nullptr, 10));
    } else {
      understood = false;
    }
  }
  if (!understood) {
    std::fprintf(stderr, "usage: %s [--valgrind PATH] [--lines N]\n", argv[0]);
    return 2;
  }
  return sayhello::bench::Report(valgrind, lines);
}
