#include "sandbox/sandbox_process.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <new>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox/child_wait.h"
#include "sandbox/frame_send.h"
#include "sandbox/helper_spawn.h"
#include "sandbox/isolation_protocol.h"
#include "sandbox/sandbox_protocol.h"
#include "sandbox/system_call_name.h"
#include "system/error_text.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): <unistd.h> declares it only with _GNU_SOURCE

namespace sayhello::internal {
namespace {

using sandbox::FrameKind;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr char kAuditor[] = "sayhello-sandbox-audit.so";

// How long the supervisor gets to report how the sandboxed process ended,
// once its channel has: it reaps the process and writes one line.
constexpr milliseconds kReportGrace{5000};

std::string During(SandboxProcess::Stage stage) {
  return stage == SandboxProcess::Stage::kLoading ? " while loading" : " in CallMe";
}

// "1 GiB", "64 MiB", "100 KiB" or "1000 bytes".
std::string BytesText(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  while (unit + 1 < std::size(kUnits) && bytes != 0 && bytes % 1024 == 0) {
    bytes /= 1024;
    ++unit;
  }
  return std::to_string(bytes) + " " + kUnits[unit];
}

template <class Number>
Number ParsedOr(std::string_view text, Number otherwise) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() ? value : otherwise;
}

// Waits until fd is ready for events (or its peer went, or it failed: the
// read or write that follows says which); false at the deadline.
bool WaitFor(int fd, short events, steady_clock::time_point deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != steady_clock::time_point::max()) {
      const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    pollfd watch{fd, events, 0};
    const int ready = poll(&watch, 1, timeout);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
  }
}

// The environment of the host, with LD_AUDIT naming the auditor alone.
std::vector<std::string> HelperEnvironment(const std::string& auditor) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("LD_AUDIT=")) environment.emplace_back(*entry);
  }
  environment.push_back("LD_AUDIT=" + auditor);
#ifdef SAYHELLO_SANITIZED
  // An audit library takes the static TLS that ThreadSanitizer's runtime
  // needs beyond the program's own: sanitizer builds (for tests) reserve more.
  constexpr std::string_view kTunables = "GLIBC_TUNABLES=";
  constexpr std::string_view kStaticTls = "glibc.rtld.optional_static_tls=1048576";
  auto tunables = std::find_if(environment.begin(), environment.end(),
                               [&](const std::string& entry) { return entry.starts_with(kTunables); });
  if (tunables == environment.end()) {
    environment.push_back(std::string(kTunables) + std::string(kStaticTls));
  } else {
    *tunables += ":" + std::string(kStaticTls);
  }
#endif
  return environment;
}

}  // namespace

SandboxProcess::SandboxProcess(pid_t pid, Descriptor process, Descriptor channel, Descriptor outcome,
                               ProcessLogger logger, const SandboxLimits& limits) noexcept
    : pid_(pid),
      process_(std::move(process)),
      channel_(std::move(channel)),
      outcome_(std::move(outcome)),
      logger_(logger),
      limits_(limits) {}

SandboxProcess::~SandboxProcess() {
  const std::lock_guard turn(turn_);
  End();
}

Result<std::unique_ptr<SandboxProcess>> SandboxProcess::Start(int module_fd, const std::string& real_path,
                                                              const std::vector<LibraryDescriptor>& libraries,
                                                              const SandboxLimits& limits) {
  auto logger = FindProcessLogger();
  if (!logger) return logger.failure();
  auto program = TrustedHelper();
  if (!program) return program.failure();
  auto auditor = TrustedHelperFile(kAuditor);
  if (!auditor) return auditor.failure();
  auto cannot_start = [&program](const std::string& why) {
    return Failure(FailureKind::kResource, "cannot start the isolation helper " + *program + ": " + why);
  };
  // LD_AUDIT is a list separated by colons.
  if (auditor->find(':') != std::string::npos) return cannot_start(*auditor + " holds a ':'");

  int channel_ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel_ends) != 0) return cannot_start(ErrorText(errno));
  Descriptor channel(channel_ends[0]);
  Descriptor helper_channel(channel_ends[1]);
  // The host waits with a time limit; the sandboxed process blocks.
  fcntl(channel.get(), F_SETFL, O_NONBLOCK);
  int outcome_ends[2];
  if (pipe2(outcome_ends, O_CLOEXEC) != 0) return cannot_start(ErrorText(errno));
  Descriptor outcome(outcome_ends[0]);
  Descriptor helper_outcome(outcome_ends[1]);

  std::vector<int> originals{module_fd, helper_outcome.get(), helper_channel.get()};
  for (const LibraryDescriptor& library : libraries) originals.push_back(library.fd);
  auto copies = CopiesAbove(originals, sandbox::kFirstLibraryFd + static_cast<int>(libraries.size()));
  if (!copies) return cannot_start(copies.error());
  std::vector<Placement> placements{{(*copies)[0].get(), sandbox::kModuleFd},
                                    {(*copies)[1].get(), sandbox::kOutcomeFd},
                                    {(*copies)[2].get(), sandbox::kChannelFd}};
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    placements.push_back({(*copies)[3 + i].get(), sandbox::kFirstLibraryFd + static_cast<int>(i)});
  }

  std::vector<std::string> arguments{*program, sandbox::kMode, std::to_string(limits.memory_bytes),
                                     std::to_string(limits.cpu_seconds), logger->Discarding() ? "0" : "1"};
  for (const LibraryDescriptor& library : libraries) arguments.push_back(library.needed);
  std::vector<std::string> environment = HelperEnvironment(*auditor);
  std::vector<char*> environment_pointers;
  environment_pointers.reserve(environment.size() + 1);
  for (std::string& entry : environment) environment_pointers.push_back(entry.data());
  environment_pointers.push_back(nullptr);

  auto pid = SpawnHelper(*program, arguments, placements, environment_pointers.data());
  if (!pid) return cannot_start(pid.error());
  copies->clear();
  helper_channel.Reset();
  helper_outcome.Reset();
  // The pid stays the supervisor's until it is reaped, which only a waiter
  // in this process can do.
  Descriptor process(static_cast<int>(syscall(SYS_pidfd_open, *pid, 0)));

  std::unique_ptr<SandboxProcess> sandboxed(
      new SandboxProcess(*pid, std::move(process), std::move(channel), std::move(outcome), *logger, limits));
  const std::lock_guard turn(sandboxed->turn_);
  const auto loaded = sandboxed->AwaitReply(DeadlineAfter(limits.load_time), Stage::kLoading);
  if (loaded) return sandboxed;
  if (sandboxed->frame_.kind != FrameKind::kRefused) return loaded.failure();
  // The dynamic loader's message names the module and the libraries by the
  // sandboxed process's descriptors.
  return DynamicLoaderRefusal(loaded.error(), sandbox::kModuleFd, real_path,
                              NumberedFrom(libraries, sandbox::kFirstLibraryFd));
}

SandboxProcess::Wait SandboxProcess::Receive(steady_clock::time_point deadline) {
  // Nothing it sends can be larger than its memory: a frame announced larger
  // is not waited for.
  const std::uint64_t largest = limits_.memory_bytes != 0 ? limits_.memory_bytes : UINT64_MAX;
  for (;;) {
    if (const auto frame = reader_.Next()) {
      frame_ = *frame;
      return Wait::kFrame;
    }
    // A frame that cannot be one of the helper's is garbage as soon as it
    // shows it, rather than after the time limit.
    if (const auto kind = reader_.PendingKind(); kind && !sandbox::SentBySandbox(*kind)) return Wait::kGarbage;
    if (const auto size = reader_.AnnouncedSize(); size && *size > largest) return Wait::kGarbage;
    // A read that took less than there was room for emptied the socket: the
    // next bytes are waited for before they are read, which saves a read
    // that would find nothing on every frame.
    if (drained_ && !WaitFor(channel_.get(), POLLIN, deadline)) return Wait::kTimedOut;
    const auto room = reader_.Room();
    const ssize_t got = recv(channel_.get(), room.data(), room.size(), MSG_DONTWAIT);
    if (got > 0) {
      reader_.Received(static_cast<std::size_t>(got));
      drained_ = static_cast<std::size_t>(got) < room.size();
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      return Wait::kEnded;
    } else {
      drained_ = errno == EAGAIN;
    }
  }
}

std::string SandboxProcess::EndedCause(steady_clock::time_point deadline, Stage stage) const {
  // The sandboxed process cannot close its channel (the filter forbids it),
  // so the channel ends when the process does. The supervisor reaps it and
  // reports how it ended, then exits.
  const auto until = std::max(deadline, DeadlineAfter(kReportGrace));
  std::string said;
  for (char buffer[64]; WaitFor(outcome_.get(), POLLIN, until);) {
    const ssize_t got = read(outcome_.get(), buffer, sizeof buffer);
    if (got > 0) {
      said.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  if (said.starts_with(kSignal)) {
    const int signal = ParsedOr(std::string_view(said).substr(sizeof kSignal - 1), 0);
    if (signal == SIGSYS) return "made a forbidden system call" + During(stage);
    if (signal == SIGXCPU) {
      return "exceeded its CPU time limit of " + std::to_string(limits_.cpu_seconds) + " s" + During(stage);
    }
    return "crashed with " + SignalName(signal) + During(stage);
  }
  if (said.starts_with(kStatus)) {
    const int status = ParsedOr(std::string_view(said).substr(sizeof kStatus - 1), -1);
    if (status == sandbox::kForbiddenCallStatus) return "made a forbidden system call" + During(stage);
    if (status == sandbox::kOutOfMemoryStatus) return OutOfMemory(stage);
    return "exited with status " + std::to_string(status) + During(stage);
  }
  return "ended" + During(stage) + " without a report from the isolation helper";
}

std::string SandboxProcess::ForbiddenCall(std::string_view payload) const {
  const std::size_t blank = payload.find(' ');
  const int number = ParsedOr(payload.substr(0, blank), -1);
  const auto arch = ParsedOr<std::uint32_t>(blank == std::string_view::npos ? "" : payload.substr(blank + 1), 0);
  return SystemCallName(number, arch);
}

std::string SandboxProcess::OutOfMemory(Stage stage) const {
  std::string cause = "ran out of memory" + During(stage);
  if (limits_.memory_bytes != 0) cause += " (its limit is " + BytesText(limits_.memory_bytes) + " of address space)";
  return cause;
}

Result<std::string_view> SandboxProcess::AwaitReply(steady_clock::time_point deadline, Stage stage) {
  const bool loading = stage == Stage::kLoading;
  for (;;) {
    switch (Receive(deadline)) {
      case Wait::kTimedOut:
        return Failure(FailureKind::kModuleFailed,
                       (loading ? "did not finish loading within " : "did not answer within ") +
                           DurationText(loading ? limits_.load_time : limits_.call_time));
      case Wait::kEnded:
        return Failure(FailureKind::kModuleFailed, EndedCause(deadline, stage));
      case Wait::kGarbage:
        return Failure(FailureKind::kModuleFailed, "wrote garbage to its channel" + During(stage));
      case Wait::kFrame:
        break;
    }
    switch (frame_.kind) {
      case FrameKind::kLogLine:
        logger_.WriteMessage(frame_.payload);
        // The helper sends what follows a line (the answer, most often) at
        // once, so it is read before it is waited for.
        drained_ = false;
        continue;
      case FrameKind::kForbidden:
        return Failure(FailureKind::kModuleFailed, "made a forbidden system call" +
                                                       std::string(loading ? " while loading" : "") + ": " +
                                                       ForbiddenCall(frame_.payload));
      case FrameKind::kOutOfMemory:
        return Failure(FailureKind::kModuleFailed, OutOfMemory(stage));
      case FrameKind::kLoaded:
        if (loading) return frame_.payload;
        break;
      case FrameKind::kRefused:
        if (loading) return Failure(FailureKind::kIncompatible, std::string(frame_.payload));
        break;
      case FrameKind::kAnswer:
        if (!loading) return frame_.payload;
        break;
      default:
        break;
    }
    return Failure(FailureKind::kModuleFailed, "wrote garbage to its channel" + During(stage));
  }
}

std::string SandboxProcess::Call(std::string_view name) noexcept {
  const std::lock_guard turn(turn_);
  if (ended_) return {};
  try {
    return CallLocked(name);
  } catch (const std::bad_alloc&) {
    Fail("left an answer or a line this process has no memory for");
    return {};
  }
}

std::string SandboxProcess::CallLocked(std::string_view name) {
  const auto deadline = DeadlineAfter(limits_.call_time);
  OutgoingFrame request(logger_.Discarding() ? FrameKind::kQuietCall : FrameKind::kCall, name);
  // A request it does not take in time is a call it does not answer in time;
  // one it cannot take has ended, which the channel then tells.
  drained_ = true;  // the previous call took all up to its answer, and nothing comes before this request
  while (!request.SendSome(channel_.get(), MSG_DONTWAIT)) {
    if (errno != EAGAIN) break;
    if (!WaitFor(channel_.get(), POLLOUT, deadline)) {
      Fail("did not answer within " + DurationText(limits_.call_time));
      return {};
    }
  }
  auto answer = AwaitReply(deadline, Stage::kCalling);
  if (!answer) {
    Fail(answer.error());
    return {};
  }
  return std::string(*answer);
}

std::string SandboxProcess::failure() const {
  if (!failed()) return {};
  return failure_;
}

void SandboxProcess::Fail(std::string cause) noexcept {
  failure_ = std::move(cause);
  failed_.store(true, std::memory_order_release);
  End();
}

void SandboxProcess::End() noexcept {
  if (ended_) return;
  ended_ = true;
  // The supervisor takes the outcome pipe closing for the host going: it
  // kills and reaps the sandboxed process, then exits. So the sandboxed
  // process is never orphaned, which would hand it to a host that is a
  // subreaper as a child it never started. A supervisor that does not end in
  // time is killed, and the sandboxed process dies with it
  // (PR_SET_PDEATHSIG).
  channel_.Reset();
  outcome_.Reset();
  if (process_.is_open()) {
    pollfd ended{process_.get(), POLLIN, 0};
    while (poll(&ended, 1, static_cast<int>(kReportGrace.count())) < 0 && errno == EINTR) {
    }
    if ((ended.revents & POLLIN) == 0) syscall(SYS_pidfd_send_signal, process_.get(), SIGKILL, nullptr, 0);
    siginfo_t info{};
    while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process_.get()), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
  } else {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  process_.Reset();
}

}  // namespace sayhello::internal
