/*
 * Reads the supervisor's framed report and puts into words how a module process ended.
 * ReadHelperReport waits on the report socket until its deadline, receives into a FrameReader and
 * handles each whole frame: kLatestLines adds lines not yet received, kEnded gives the wait status
 * and kCannotStart the failure, and either of the last two ends the reading. EndedCause,
 * OutOfMemory and During compose the sentences, reading sandbox signals and statuses as causes
 * only for a confined process.
 */
#include "sandbox/helper_report.h"

#include <csignal>
#include <iterator>
#include <string_view>

#include <sys/socket.h>
#include <sys/wait.h>

#include "sandbox/deadline.h"
#include "sandbox/frame_channel.h"
#include "sandbox/helper_spawn.h"
#include "sandbox/sandbox_protocol.h"

namespace sayhello::internal {
namespace {

using sandbox::FrameKind;

// "1 GiB", "64 MiB", "100 KiB" or "1000 bytes".
std::string BytesText(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  // Divides only while exact: 65536 gives "64 KiB", 1536 stays "1536 bytes", 0 stays "0 bytes",
  // and TiB is as far as it goes.
  while (unit + 1 < std::size(kUnits) && bytes != 0 && bytes % 1024 == 0) {
    bytes /= 1024;
    ++unit;
  }
  return std::to_string(bytes) + " " + kUnits[unit];
}

// The lines of a kLatestLines payload not among the lines_received.
void TakeLatestLines(std::string_view payload, std::uint64_t lines_received, std::vector<std::string>& lines) {
  if (payload.size() < 8) return;
  // The first 8 bytes hold a count that the lines held are measured against.
  const std::uint64_t lines_sent = sandbox::DecodeNumber(reinterpret_cast<const unsigned char*>(payload.data()), 8);
  // With 10 received and a count of 7, the first 3 lines held are dropped; none are dropped when
  // the count is at least lines_received.
  std::uint64_t skip = lines_received > lines_sent ? lines_received - lines_sent : 0;
  std::string_view held = payload.substr(8);
  while (const auto frame = TakeFrame(held)) {
    // A frame of another kind ends the reading, dropping the rest of the payload.
    if (frame->kind != FrameKind::kLogLine) return;
    if (skip > 0) {
      --skip;
    } else {
      lines.emplace_back(frame->payload);
    }
  }
}

}  // namespace

HelperReport ReadHelperReport(int report, std::uint64_t lines_received, const std::string& program,
                              std::chrono::steady_clock::time_point deadline) {
  HelperReport said;
  FrameReader reader;
  // WaitFor also returns true on an error or a closed peer, which the recv below then reports.
  while (!said.wait_status && !said.cannot_start && WaitFor(report, POLLIN, deadline)) {
    const auto room = reader.Room();
    // Readiness can be spurious, so the receive does not block: EAGAIN goes back to WaitFor.
    const ssize_t got = recv(report, room.data(), room.size(), MSG_DONTWAIT);
    // 0 means the supervisor closed its end.
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;
    if (got < 0) continue;
    reader.Received(static_cast<std::size_t>(got));
    while (const auto frame = reader.Next()) {
      const std::string_view payload = frame->payload;
      switch (frame->kind) {
        case FrameKind::kLatestLines:
          TakeLatestLines(payload, lines_received, said.lines);
          break;
        case FrameKind::kEnded:
          // A kEnded frame of any other size is ignored, and the reading goes on.
          if (payload.size() == 4) {
            said.wait_status =
                static_cast<int>(sandbox::DecodeNumber(reinterpret_cast<const unsigned char*>(payload.data()), 4));
          }
          break;
        case FrameKind::kCannotStart:
          said.cannot_start = Failure(FailureKind::kResource,
                                      "cannot start the isolation helper " + program + ": " + std::string(payload));
          break;
        default:
          break;
      }
    }
  }
  return said;
}

std::string During(HelperStage stage) { return stage == HelperStage::kLoading ? " while loading" : " in CallMe"; }

std::string OutOfMemory(HelperStage stage, const HelperLimits& limits) {
  std::string cause = "ran out of memory" + During(stage);
  // 0 names no limit; 134217728 adds "(its limit is 128 MiB of address space)".
  if (limits.memory_bytes != 0) cause += " (its limit is " + BytesText(limits.memory_bytes) + " of address space)";
  return cause;
}

std::string EndedCause(std::optional<int> wait_status, HelperStage stage, const HelperLimits& limits) {
  if (!wait_status) return "ended" + During(stage) + " without a report from the isolation helper";
  const int status = *wait_status;
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    // Unconfined, the same signals read as crashes, such as "crashed with SIGSYS".
    if (limits.confined && signal == SIGSYS) return "made a forbidden system call" + During(stage);
    if (limits.confined && signal == SIGXCPU) {
      return "exceeded its CPU time limit of " + std::to_string(limits.cpu_seconds) + " s" + During(stage);
    }
    return "crashed with " + SignalName(signal) + During(stage);
  }
  const int exit_status = WEXITSTATUS(status);
  // Likewise, these exit statuses mean something only for a confined process; otherwise they are
  // plain exit statuses.
  if (limits.confined && exit_status == sandbox::kForbiddenCallStatus)
    return "made a forbidden system call" + During(stage);
  if (limits.confined && exit_status == sandbox::kOutOfMemoryStatus) return OutOfMemory(stage, limits);
  return "exited with status " + std::to_string(exit_status) + During(stage);
}

}  // namespace sayhello::internal
