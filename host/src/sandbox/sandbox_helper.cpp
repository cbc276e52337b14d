#include "sandbox/sandbox_helper.h"

#include <sayhello/say_hello.h>
#include <sayhello/stdlog.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <dlfcn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "elf/module_refusals.h"
#include "sandbox/child_wait.h"
#include "sandbox/frame_channel.h"
#include "sandbox/frame_send.h"
#include "sandbox/isolation_protocol.h"
#include "sandbox/sandbox_protocol.h"

namespace sayhello::internal {
namespace {

using namespace sandbox;

// si_code of a SIGSYS raised by a seccomp filter (<asm-generic/siginfo.h>,
// which clashes with glibc's <signal.h>).
constexpr int kSeccompTrap = 1;

struct Settings {
  std::uint64_t memory_limit = 0;  // bytes of address space; 0: none
  std::uint64_t cpu_limit = 0;     // seconds; 0: none
  bool log_while_loading = true;
};

std::optional<std::uint64_t> Number(const char* text) {
  const std::string_view digits = text;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<Settings> ReadSettings(int argc, char** argv) {
  if (argc < kFirstNeededArgument) return std::nullopt;
  const auto memory = Number(argv[kMemoryLimitArgument]);
  const auto cpu = Number(argv[kCpuLimitArgument]);
  const auto log = Number(argv[kLogArgument]);
  if (!memory || !cpu || !log || *log > 1) return std::nullopt;
  return Settings{*memory, *cpu, *log == 1};
}

// The sandboxed process ---------------------------------------------------

// Sends a frame to the host, or ends the process: without its channel it has
// no one to answer.
void Send(FrameKind kind, std::string_view payload) noexcept {
  if (!SendFrame(kChannelFd, kind, payload)) _exit(kChannelBrokenStatus);
}

// The module's lines go to the host as they are logged, each as its message:
// the host writes them through its own logger, with its prefix, flags and
// sink. This process's logger adds nothing (no prefix, no header).
class ChannelSink final : public stdlog::LineSink {
 public:
  void WriteLine(std::string_view line) noexcept override {
    if (line.ends_with('\n')) line.remove_suffix(1);
    Send(FrameKind::kLogLine, line);
  }
};
ChannelSink channel_sink;

void ForwardLines(bool forward) {
  stdlog::SetSink(forward ? stdlog::Sink::Host(channel_sink) : stdlog::Sink::Discard());
}

// A system call the filter forbids: the kernel stops it and raises SIGSYS
// with its number. Only system calls here.
void ReportForbiddenCall(int /*signal*/, siginfo_t* info, void* /*context*/) {
  if (info->si_code != kSeccompTrap) _exit(128 + SIGSYS);  // sent by kill: not the filter's
  // Two numbers of at most 11 characters each and a blank.
  char text[32];
  char* end = std::to_chars(text, text + 12, info->si_syscall).ptr;
  *end = ' ';
  end = std::to_chars(end + 1, text + sizeof text, info->si_arch).ptr;
  SendFrame(kChannelFd, FrameKind::kForbidden, std::string_view(text, static_cast<std::size_t>(end - text)));
  _exit(kForbiddenCallStatus);
}

void ReportOutOfMemory() {
  SendFrame(kChannelFd, FrameKind::kOutOfMemory, {});
  _exit(kOutOfMemoryStatus);
}

void SetLimit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  setrlimit(resource, &limit);
}

// What confinement cannot undo, set while the process may still change it.
void Prepare(const Settings& settings) {
  // Sanitizers reserve terabytes of address space for their shadow memory:
  // their builds leave the memory limit out.
#ifndef SAYHELLO_SANITIZED
  if (settings.memory_limit != 0) SetLimit(RLIMIT_AS, settings.memory_limit, settings.memory_limit);
#endif
  // At the soft limit SIGXCPU, one second later SIGKILL.
  if (settings.cpu_limit != 0) SetLimit(RLIMIT_CPU, settings.cpu_limit, settings.cpu_limit + 1);
  SetLimit(RLIMIT_CORE, 0, 0);
  tzset();  // the time-zone data, read now: no file can be opened later

  stdlog::SetFlags(0);
  stdlog::SetPrefix({});
  ForwardLines(settings.log_while_loading);

  // A fault of the module ends the process with its plain signal, which the
  // host reports: no handler (a sanitizer's, say) that would go on to open
  // files or start a symbolizer, which the filter forbids.
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) std::signal(fault, SIG_DFL);
  struct sigaction report {};
  report.sa_sigaction = ReportForbiddenCall;
  report.sa_flags = SA_SIGINFO;
  sigaction(SIGSYS, &report, nullptr);
  std::set_new_handler(ReportOutOfMemory);
}

// Answers calls until the host closes the channel.
[[noreturn]] void Serve(const SayHello& plugin, bool forwarding) {
  FrameReader reader;
  for (;;) {
    std::optional<Frame> frame;
    while (!(frame = reader.Next())) {
      const auto room = reader.Room();
      const ssize_t got = read(kChannelFd, room.data(), room.size());
      if (got > 0) {
        reader.Received(static_cast<std::size_t>(got));
      } else if (got == 0) {
        _exit(kEndedByRequest);
      } else if (errno != EINTR) {
        _exit(kChannelBrokenStatus);
      }
    }
    if (frame->kind != FrameKind::kCall && frame->kind != FrameKind::kQuietCall) _exit(kChannelBrokenStatus);
    if (const bool forward = frame->kind == FrameKind::kCall; forward != forwarding) {
      ForwardLines(forward);
      forwarding = forward;
    }
    const std::string answer = plugin.CallMe(frame->payload);
    Send(FrameKind::kAnswer, answer);
  }
}

[[noreturn]] void RunSandboxed(const Settings& settings) {
  Prepare(settings);
  // The auditor confines this process while the dynamic loader loads the
  // module, before any of its code runs (see sandbox_audit.cpp).
  void* module = dlopen(kModuleName, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* reason = dlerror();
    Send(FrameKind::kRefused, reason != nullptr ? reason : "refused by the dynamic loader");
    _exit(kEndedByRequest);
  }
  const void* plugin = dlsym(module, kPluginSymbol);
  if (plugin == nullptr) {
    Send(FrameKind::kRefused, NoPlugin().message());
    _exit(kEndedByRequest);
  }
  Send(FrameKind::kLoaded, {});
  Serve(*static_cast<const SayHello*>(plugin), settings.log_while_loading);
}

// The supervisor --------------------------------------------------------

std::string Outcome(const ChildEnd& end) {
  const int status = end.wait_status.value_or(0);
  if (WIFSIGNALED(status)) return kSignal + std::to_string(WTERMSIG(status));
  return kStatus + std::to_string(WEXITSTATUS(status));
}

}  // namespace

int RunSandboxHelper(int argc, char** argv) {
  const auto settings = ReadSettings(argc, argv);
  if (!settings) return 2;
  const pid_t supervisor = getpid();
  const pid_t sandboxed = fork();
  if (sandboxed < 0) return 1;
  if (sandboxed == 0) {
    // It dies with the supervisor, should the supervisor be killed. It must
    // not be able to speak for the supervisor.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != supervisor) _exit(1);
    close(kOutcomeFd);
    RunSandboxed(*settings);
  }
  close(kModuleFd);
  close_range(kChannelFd, ~0U, 0);
  // The host's end of the outcome pipe closes when the host goes: then the
  // sandboxed process is ended, and nobody is told.
  signal(SIGPIPE, SIG_IGN);
  const ChildEnd end = AwaitChild(sandboxed, -1, std::chrono::milliseconds::max(), kOutcomeFd);
  if (end.peer_gone) return 1;
  const std::string outcome = Outcome(end);
  return write(kOutcomeFd, outcome.data(), outcome.size()) == static_cast<ssize_t>(outcome.size()) ? 0 : 1;
}

}  // namespace sayhello::internal
