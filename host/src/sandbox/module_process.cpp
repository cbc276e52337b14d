// sayhello-module-process: the module's process of the helper (see
// sandbox_protocol.h), started by the supervisor. It loads the module,
// confined for a sandboxed module or as the host would for an isolated trial
// load, and answers calls on the channel until the loader shuts it down.
#include <sayhello/result.h>
#include <sayhello/say_hello.h>
#include <sayhello/stdlog.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "elf/module_refusals.h"
#include "loading/descriptor_load.h"
#include "sandbox/frame_channel.h"
#include "sandbox/frame_send.h"
#include "sandbox/sandbox_protocol.h"

#ifdef SAYHELLO_SANITIZED
// Sanitizer builds (for tests): a module's fault ends the process with its
// plain signal, as in a build without them, which the host reports. The
// sanitizers' handlers would go on to read files and start a symbolizer,
// which a sandboxed process may not.
#define SAYHELLO_HELPER_SANITIZER_OPTIONS \
  "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:use_sigaltstack=0"
extern "C" [[gnu::visibility("default"), gnu::used]] const char* __asan_default_options() {
  return SAYHELLO_HELPER_SANITIZER_OPTIONS;
}
extern "C" [[gnu::visibility("default"), gnu::used]] const char* __ubsan_default_options() {
  return SAYHELLO_HELPER_SANITIZER_OPTIONS;
}
extern "C" [[gnu::visibility("default"), gnu::used]] const char* __tsan_default_options() {
  return SAYHELLO_HELPER_SANITIZER_OPTIONS;
}
#endif

namespace {

using namespace sayhello::internal;
using namespace sayhello::internal::sandbox;

// si_code of a SIGSYS raised by a seccomp filter (<asm-generic/siginfo.h>,
// which clashes with glibc's <signal.h>).
constexpr int kSeccompTrap = 1;

struct Settings {
  bool confined = true;            // a sandboxed module; else an isolated trial load
  std::uint64_t memory_limit = 0;  // bytes of address space; 0: none
  std::uint64_t cpu_limit = 0;     // seconds; 0: none
  bool log_while_loading = true;
  std::vector<LibraryDescriptor> libraries;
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
  const std::string_view mode = argv[kModeArgument];
  const auto memory = Number(argv[kMemoryLimitArgument]);
  const auto cpu = Number(argv[kCpuLimitArgument]);
  const auto log = Number(argv[kLogArgument]);
  if ((mode != kSandboxMode && mode != kTrialMode) || !memory || !cpu || !log || *log > 1) return std::nullopt;
  Settings settings{mode == kSandboxMode, *memory, *cpu, *log == 1, {}};
  for (int i = kFirstNeededArgument; i < argc; ++i) {
    settings.libraries.push_back({argv[i], kFirstLibraryFd + (i - kFirstNeededArgument), {}});
  }
  return settings;
}

// The lines a call logs, held until they travel with its answer: in memory
// the supervisor shares, which reports what is there should this process
// end first. The memory keeps the latest lines even once they are sent,
// until the next are logged, for the loader to take what did not reach it:
// a module can end this process at any point, and a reply sent after the
// channel broke is never read. Only system calls, no allocation.
class HeldLines {
 public:
  // The memory the supervisor shares, or where there is none, memory of
  // this process alone. Before confinement: it maps kLinesFd.
  void Map() noexcept {
    void* shared = mmap(nullptr, sizeof(LatestLines), PROT_READ | PROT_WRITE, MAP_SHARED, kLinesFd, 0);
    if (shared != MAP_FAILED) held_ = static_cast<LatestLines*>(shared);
    close(kLinesFd);
  }

  // Holds a line (its message); sends what is held first where it does not
  // fit, and a line larger than all the room there is at once.
  void Add(std::string_view message) noexcept {
    Renew();
    const std::size_t size = kFrameHeaderSize + message.size();
    if (held_->size + size > sizeof held_->frames) {
      SendWith({});
      Renew();
    }
    if (size > sizeof held_->frames) {
      if (!SendFrame(kChannelFd, FrameKind::kLogLine, message)) _exit(kChannelBrokenStatus);
      ++held_->lines_sent;
      return;
    }
    unsigned char* frame = held_->frames + held_->size;
    EncodeFrameHeader(FrameKind::kLogLine, message.size(), frame);
    std::memcpy(frame + kFrameHeaderSize, message.data(), message.size());
    // The supervisor may read this memory once the process is gone, wherever
    // it stopped: a line counts once it is whole.
    std::atomic_signal_fence(std::memory_order_release);
    held_->size += size;
    ++count_;
  }

  // Sends the lines held and not yet sent, then a frame (where kind is given),
  // in one message where they fit; or ends the process: without its channel
  // it has no one to answer.
  void SendWith(std::optional<FrameKind> kind, std::string_view payload = {}) noexcept {
    OutgoingFrames frames;
    if (!sent_) frames.AddFrames({reinterpret_cast<const char*>(held_->frames), static_cast<std::size_t>(held_->size)});
    if (kind) frames.Add(*kind, payload);
    if (!frames.Send(kChannelFd, 0)) _exit(kChannelBrokenStatus);
    sent_ = true;
  }

 private:
  // Once the lines held are sent, makes room for the next.
  void Renew() noexcept {
    if (!sent_) return;
    held_->size = 0;
    std::atomic_signal_fence(std::memory_order_release);
    held_->lines_sent += count_;
    count_ = 0;
    sent_ = false;
  }

  // Where the supervisor shares none: zero, so it takes no memory until used.
  static LatestLines own_lines_;
  LatestLines* held_ = &own_lines_;
  std::uint64_t count_ = 0;  // lines held
  bool sent_ = false;        // the lines held are sent
};
LatestLines HeldLines::own_lines_;
HeldLines held_lines;

// The module's lines go to the host, each as its message: the host writes
// them through its own logger, with its prefix, flags and sink. This
// process's logger adds nothing (no prefix, no header).
class ChannelSink final : public stdlog::LineSink {
 public:
  void WriteLine(std::string_view line) noexcept override {
    if (line.ends_with('\n')) line.remove_suffix(1);
    held_lines.Add(line);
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
  SetLimit(RLIMIT_CORE, 0, 0);
  stdlog::SetFlags(0);
  stdlog::SetPrefix({});
  if (!settings.confined) {
    close(kLinesFd);
    ForwardLines(false);
    return;
  }
  // Sanitizers reserve terabytes of address space for their shadow memory:
  // their builds leave the memory limit out.
#ifndef SAYHELLO_SANITIZED
  if (settings.memory_limit != 0) SetLimit(RLIMIT_AS, settings.memory_limit, settings.memory_limit);
#endif
  // At the soft limit SIGXCPU, one second later SIGKILL.
  if (settings.cpu_limit != 0) SetLimit(RLIMIT_CPU, settings.cpu_limit, settings.cpu_limit + 1);
  tzset();  // the time-zone data, read now: no file can be opened later
  held_lines.Map();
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

// Refuses the load: the failure's kind, then why.
[[noreturn]] void Refuse(const sayhello::Failure& failure) {
  const char kind = static_cast<char>(failure.kind());
  held_lines.SendWith(FrameKind::kRefused, std::string(1, kind) + failure.message());
  _exit(kEndedByRequest);
}

// Loads the module: confined, by the name only the auditor maps (see
// sandbox_audit.cpp), which confines the process before any code of the
// module runs; or as the host loads it.
const SayHello& Load(const Settings& settings) {
  void* module = nullptr;
  if (settings.confined) {
    module = dlopen(kModuleName, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* reason = dlerror();
      Refuse(sayhello::Failure(sayhello::FailureKind::kIncompatible,
                               reason != nullptr ? reason : "refused by the dynamic loader"));
    }
  } else {
    auto loaded = LoadDescriptors(kModuleFd, settings.libraries);
    if (!loaded) Refuse(loaded.failure());
    module = loaded.value();
  }
  const void* plugin = dlsym(module, sayhello::kPluginSymbol);
  if (plugin == nullptr) Refuse(NoPlugin());
  return *static_cast<const SayHello*>(plugin);
}

// Answers calls until the loader shuts the channel down.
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
    held_lines.SendWith(FrameKind::kAnswer, answer);
  }
}

}  // namespace

int main(int argc, char** argv) try {
  const auto settings = ReadSettings(argc, argv);
  if (!settings) {
    std::fputs("sayhello-module-process is started by the SayHello module loader, not by hand\n", stderr);
    return 2;
  }
  Prepare(*settings);
  held_lines.SendWith(FrameKind::kStarted);
  const SayHello& plugin = Load(*settings);
  held_lines.SendWith(FrameKind::kLoaded, {});
  Serve(plugin, settings->confined && settings->log_while_loading);
} catch (...) {
  // An allocation that fails before the handler that reports it is in
  // place, say: the host reports how the process ended.
  return 1;
}
