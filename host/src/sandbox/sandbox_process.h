// The host's side of a module in a helper (see sandbox_protocol.h): a
// sandboxed module, which lives there for good, or an isolated trial load.
// The calls sent to it, the lines it logs written through the process's
// logger, and how it failed.
#pragma once

#include <sayhello/result.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loading/descriptor_load.h"
#include "sandbox/frame_channel.h"
#include "sandbox/helper_report.h"
#include "sandbox/process_logger.h"
#include "system/descriptor.h"

namespace sayhello::internal {

struct SandboxLimits {
  std::chrono::milliseconds load_time;  // loading, initialiser included
  std::chrono::milliseconds call_time;  // each call
  std::uint64_t memory_bytes;           // address space; 0: none
  std::uint64_t cpu_seconds;            // over the helper's life; 0: none
};

class SandboxProcess {
 public:
  // A sandboxed module, confined; or a trial load, loaded as the host would
  // load it, with the logger discarding (no call is made then).
  enum class Mode { kSandbox, kTrial };

  // Starts a helper that loads the module open as module_fd (whose real path
  // is real_path), after the libraries it finds through $ORIGIN, within the
  // load time limit counted from when the helper has started; writes what
  // the module logs while loading through the process's logger. Fails with
  // the dynamic loader's message (see DynamicLoaderRefusal) or with how
  // loading ended ("crashed with SIGSEGV while loading", "made a forbidden
  // system call while loading: openat", "did not finish loading within
  // 10 s"); the helper is gone then.
  static Result<std::unique_ptr<SandboxProcess>> Start(int module_fd, const std::string& real_path,
                                                       const std::vector<LibraryDescriptor>& libraries,
                                                       const SandboxLimits& limits, Mode mode = Mode::kSandbox);

  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;
  // Ends the helper, whatever it is doing, and every process the module
  // started; returns once they are gone.
  ~SandboxProcess();

  // The module's answer to CallMe(name), its lines written meanwhile, on the
  // calling thread; or, once the helper has failed (in this call or before),
  // an empty string at once. Calls from several threads take turns on the
  // channel, one request and its reply at a time; a call's lines are written
  // after its turn, so that a call made while they are written (by the
  // host's sink, say) takes a turn of its own. No cancellation point acts
  // during a call. In a process forked from the one that started the
  // helper, an empty string at once: the helper is that process's.
  std::string Call(std::string_view name) noexcept;

  bool failed() const noexcept;
  // Why it failed: "crashed with SIGSEGV in CallMe"; empty while it has not.
  std::string failure() const;

 private:
  // What has come back for a load or a call.
  struct Reply {
    explicit Reply(HelperStage of) noexcept : stage(of) {}
    HelperStage stage;
    std::vector<std::string> lines;  // received, to be written by its caller
    std::string answer;
    bool started = false;            // a load's: the module's process has begun loading the module
    bool done = false;               // answered, or the helper failed
    std::optional<Failure> failure;  // why the helper failed
  };

  SandboxProcess(pid_t pid, Descriptor process, Descriptor channel, Descriptor report, ProcessLogger logger,
                 std::string program, const SandboxLimits& limits, Mode mode) noexcept;

  // Whether this is a copy of the object in a process forked from the one
  // that started the helper.
  bool ForkedCopy() const noexcept;
  // The rest hold turn_ (Await: on entry).
  std::string CallTurn(std::string_view name);
  // Until reply is done: receives, and writes the lines that came for it,
  // on the thread of the load or call it is for, between turns.
  void Await(Reply& reply, std::unique_lock<std::mutex>& turn);
  // Receives one message for reply, the reply awaited.
  void ReceiveFor(Reply& reply);
  enum class Received { kMessage, kEnded, kTimedOut, kGarbage };
  Received ReceiveMessage(std::chrono::steady_clock::time_point deadline);
  Received SendRequest(std::string_view name, std::chrono::steady_clock::time_point deadline);
  // Takes the frames received for reply; gives why the helper failed where
  // one says so.
  std::optional<Failure> TakeFrames(Reply& reply);
  // Ends the helper and records why it failed (cause, or else how the
  // module's process ended), the lines the module logged last and did not
  // send going to the awaited reply first.
  void Finish(std::optional<Failure> cause);
  Failure Timeout(const Reply& reply) const;
  static Failure Garbage(HelperStage stage);
  HelperLimits Limits() const noexcept;
  // Has the supervisor end the module's process, then reaps it.
  void End() noexcept;

  pid_t pid_;
  std::uint64_t generation_;  // of the process that started the helper (see ForkedCopy)
  Descriptor process_;        // pidfd of the supervisor, where the kernel gives one
  Descriptor channel_;
  Descriptor report_;
  const ProcessLogger logger_;
  const std::string program_;  // the module process's program
  const SandboxLimits limits_;
  const Mode mode_;

  // Held by a thread while it sends on and receives from the channel, never
  // while a line is written; guards what follows.
  std::mutex turn_;
  Reply* awaited_ = nullptr;  // the reply coming on the channel
  std::chrono::steady_clock::time_point awaited_deadline_;
  bool ended_ = false;
  FrameReader reader_;
  std::uint64_t lines_received_ = 0;
  std::chrono::microseconds receive_timeout_{0};  // the channel's, as set (0: none)

  std::atomic<bool> failed_{false};
  std::string failure_;  // written once, before failed_ is set
};

}  // namespace sayhello::internal
