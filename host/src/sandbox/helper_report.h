// What the supervisor reports once the module's process has ended (see
// sandbox_protocol.h), and the words for how it ended.
#pragma once

#include <sayhello/result.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sayhello::internal {

struct HelperReport {
  std::vector<std::string> lines;       // logged and not received on the channel, in order
  std::optional<int> wait_status;       // how the module's process ended
  std::optional<Failure> cannot_start;  // why the module's process could not be started
};

// Reads the supervisor's report from report (its socket's end) until it has
// come whole, the supervisor has gone, or the deadline has passed. Of the
// latest lines the module logged, those among the lines_received on the
// channel are left out. program: the module process's
// program, which cannot_start names.
HelperReport ReadHelperReport(int report, std::uint64_t lines_received, const std::string& program,
                              std::chrono::steady_clock::time_point deadline);

// Where a helper failed: while loading or in a call.
enum class HelperStage { kLoading, kCalling };

// " while loading" or " in CallMe".
std::string During(HelperStage stage);

// How a helper's module process ended, in words: "crashed with SIGSEGV in
// CallMe", "exited with status 3 while loading". A sandboxed one (confined)
// also "made a forbidden system call", "exceeded its CPU time limit of 1 s"
// or "ran out of memory" by the statuses and signals those end it with.
struct HelperLimits {
  bool confined;
  std::uint64_t memory_bytes;
  std::uint64_t cpu_seconds;
};
std::string EndedCause(std::optional<int> wait_status, HelperStage stage, const HelperLimits& limits);

// "ran out of memory in CallMe (its limit is 128 MiB of address space)".
std::string OutOfMemory(HelperStage stage, const HelperLimits& limits);

}  // namespace sayhello::internal
