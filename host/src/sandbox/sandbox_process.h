// The host's side of a sandboxed module: the helper process it runs confined
// in for its whole life (see sandbox_protocol.h), the calls sent to it, the
// lines it logs written through the process's logger, and how it failed.
#pragma once

#include <sayhello/result.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "loading/descriptor_load.h"
#include "sandbox/frame_channel.h"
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
  // Starts a helper that loads the module open as module_fd (whose real path
  // is real_path), after the libraries it finds through $ORIGIN, confined;
  // writes what the module logs while loading through the process's logger.
  // Fails with the dynamic loader's message (see DynamicLoaderRefusal) or
  // with how loading ended ("crashed with SIGSEGV while
  // loading", "made a forbidden system call while loading: openat", "did not
  // finish loading within 10 s"); the helper is gone then.
  static Result<std::unique_ptr<SandboxProcess>> Start(int module_fd, const std::string& real_path,
                                                       const std::vector<LibraryDescriptor>& libraries,
                                                       const SandboxLimits& limits);

  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;
  // Ends the helper, whatever it is doing.
  ~SandboxProcess();

  // The module's answer to CallMe(name), its lines written meanwhile; or, once
  // the helper has failed (in this call or before), an empty string at once.
  // Calls from several threads take turns: one call at a time is under way.
  std::string Call(std::string_view name) noexcept;

  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
  // Why it failed: "crashed with SIGSEGV in CallMe"; empty while it has not.
  std::string failure() const;

  enum class Stage { kLoading, kCalling };

 private:
  SandboxProcess(pid_t pid, Descriptor process, Descriptor channel, Descriptor outcome, ProcessLogger logger,
                 const SandboxLimits& limits) noexcept;

  enum class Wait { kFrame, kEnded, kTimedOut, kGarbage };
  // Takes the next frame into frame_, waiting until the deadline at most.
  Wait Receive(std::chrono::steady_clock::time_point deadline);
  // Why the sandboxed process's channel ended: how the supervisor reports it
  // ended.
  std::string EndedCause(std::chrono::steady_clock::time_point deadline, Stage stage) const;
  // Receives until the reply to a load (kLoaded) or to a call (kAnswer),
  // writing the lines logged meanwhile; its payload, valid until the next
  // receive, or why none came.
  Result<std::string_view> AwaitReply(std::chrono::steady_clock::time_point deadline, Stage stage);
  std::string CallLocked(std::string_view name);
  // Records the failure and ends the helper.
  void Fail(std::string cause) noexcept;
  void End() noexcept;
  // The name of the forbidden system call a kForbidden frame reports.
  std::string ForbiddenCall(std::string_view payload) const;
  std::string OutOfMemory(Stage stage) const;

  pid_t pid_;
  Descriptor process_;  // pidfd of the supervisor, where the kernel gives one
  Descriptor channel_;
  Descriptor outcome_;
  const ProcessLogger logger_;
  const SandboxLimits limits_;

  std::mutex turn_;  // held for a whole call, and guards what follows
  FrameReader reader_;
  Frame frame_{};
  bool drained_ = false;  // the last read found the channel empty
  bool ended_ = false;

  std::atomic<bool> failed_{false};
  std::string failure_;  // written once, before failed_ is set
};

}  // namespace sayhello::internal
