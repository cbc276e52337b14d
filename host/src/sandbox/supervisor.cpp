// sayhello-load-helper: the supervisor of a module's process (see
// sandbox_protocol.h). The loader starts it; it starts the module's process,
// ends it when the loader or the host process goes, ends whatever the module
// started, and reports how the module's process ended. Started by the loader
// only.
//
// It lives as long as the module does, beside every sandboxed module, so it
// links nothing but the C library: no C++ runtime library, no preloaded
// library, no audit library (the loader gives it LD_PRELOAD and LD_AUDIT only
// to hand on to the module's process).
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox/descendants.h"
#include "sandbox/frame_send.h"
#include "sandbox/sandbox_protocol.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): <unistd.h> declares it only with _GNU_SOURCE

namespace {

using namespace sayhello::internal;
using namespace sayhello::internal::sandbox;

template <class Number>
bool Parse(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// The environment of the module's process: this process's, with each extra
// entry in place of the entry of its name, or added; null where there is no
// memory for it.
char** ModuleEnvironment(char* const* extra, int extra_count) {
  std::size_t count = 0;
  while (environ[count] != nullptr) ++count;
  auto** entries = static_cast<char**>(std::calloc(count + static_cast<std::size_t>(extra_count) + 1, sizeof(char*)));
  if (entries == nullptr) return nullptr;
  auto name_of = [](const char* entry) {
    // Cut by hand, not by substr(): this program has no C++ runtime to
    // throw from, and an unoptimised build keeps substr()'s range check.
    const std::string_view text = entry;
    return std::string_view(text.data(), std::min(text.find('='), text.size()));
  };
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    bool replaced = false;
    for (int j = 0; j < extra_count; ++j) replaced = replaced || name_of(environ[i]) == name_of(extra[j]);
    if (!replaced) entries[kept++] = environ[i];
  }
  for (int j = 0; j < extra_count; ++j) entries[kept++] = extra[j];
  return entries;
}

// Reports to the loader, never waiting for one that does not read.
void Report(OutgoingFrames& frames) { frames.Send(kReportFd, MSG_DONTWAIT); }

void ReportCannotStart(int error) {
  OutgoingFrames frames;
  // strerror: this process has one thread.
  frames.Add(FrameKind::kCannotStart, std::strerror(error));  // NOLINT(concurrency-mt-unsafe)
  Report(frames);
}

// The latest lines the module's process logged (whatever it wrote there,
// bounded by the memory's size), and how it ended.
void ReportEnd(const LatestLines* latest, int wait_status) {
  unsigned char lines_sent[8] = {};
  std::string_view lines;
  if (latest != nullptr) {
    EncodeNumber(latest->lines_sent, lines_sent, sizeof lines_sent);
    const std::uint64_t size = latest->size;
    lines = {reinterpret_cast<const char*>(latest->frames), size <= sizeof latest->frames ? size : 0};
  }
  unsigned char status[4];
  EncodeNumber(static_cast<std::uint32_t>(wait_status), status, sizeof status);
  OutgoingFrames frames;
  frames.Add(FrameKind::kLatestLines, {reinterpret_cast<const char*>(lines_sent), sizeof lines_sent}, lines);
  frames.Add(FrameKind::kEnded, {reinterpret_cast<const char*>(status), sizeof status});
  Report(frames);
}

// Waits until the module's process ends by itself, the loader shuts the
// report socket down, or the host process ends; gives which.
enum class End { kByItself, kAsked, kHostGone };
End AwaitEnd(pid_t child, int child_ended, int host) {
  // A descriptor of -1 is not polled.
  pollfd watched[] = {{child_ended, POLLIN, 0}, {kReportFd, POLLIN, 0}, {host, POLLIN, 0}};
  for (;;) {
    if (poll(watched, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return End::kAsked;
    }
    if (watched[0].revents != 0) {
      signalfd_siginfo info{};
      while (read(child_ended, &info, sizeof info) > 0) {
      }
      siginfo_t state{};
      if (waitid(P_PID, static_cast<id_t>(child), &state, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0 &&
          state.si_pid == child) {
        return End::kByItself;
      }
    }
    if (watched[2].revents != 0) return End::kHostGone;
    if (watched[1].revents != 0) return End::kAsked;
  }
}

// Sets what happens on signal, from a handler-less disposition.
void SetDisposition(int signal, void (*disposition)(int)) {
  struct sigaction action {};
  action.sa_handler = disposition;
  sigaction(signal, &action, nullptr);
}

// What the module's process is started with.
struct ModuleLaunch {
  const char* program;
  char** argv;
  char** environment;
  int lines;  // the latest lines' memory, or -1
  sigset_t blocked;
};

// Starts the module's process; gives its pid, or -1 with why in error.
pid_t StartModuleProcess(const ModuleLaunch& launch, int& error) {
  int exec_failure[2];
  if (pipe2(exec_failure, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  const pid_t supervisor = getpid();
  const pid_t child = fork();
  if (child == 0) {
    // It dies with the supervisor, should the supervisor be killed; in a
    // group of its own, for what it starts to be ended with it. It must not
    // be able to speak for the supervisor: the report socket's place gets
    // the lines' memory.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != supervisor) _exit(1);
    setpgid(0, 0);
    SetDisposition(SIGPIPE, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &launch.blocked, nullptr);
    if (launch.lines < 0 || dup2(launch.lines, kLinesFd) < 0) close(kLinesFd);
    execve(launch.program, launch.argv, launch.environment);
    const int exec_error = errno;
    (void)!write(exec_failure[1], &exec_error, sizeof exec_error);
    _exit(127);
  }
  if (child < 0) error = errno;
  close(exec_failure[1]);
  if (child < 0) {
    close(exec_failure[0]);
    return -1;
  }
  setpgid(child, child);  // whichever of the two runs first
  // Nothing to read once it has started its program.
  error = 0;
  while (read(exec_failure[0], &error, sizeof error) < 0 && errno == EINTR) {
  }
  close(exec_failure[0]);
  if (error == 0) return child;
  EndDescendants(child);
  return -1;
}

// The latest lines' memory, shared with the module's process; none where
// it cannot be made.
const LatestLines* MapLatestLines(int lines) {
  if (lines < 0 || ftruncate(lines, sizeof(LatestLines)) != 0) return nullptr;
  void* mapped = mmap(nullptr, sizeof(LatestLines), PROT_READ, MAP_SHARED, lines, 0);
  return mapped != MAP_FAILED ? static_cast<const LatestLines*>(mapped) : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  pid_t host_pid = 0;
  int extra_count = 0;
  if (argc < kFirstExtraEnvironmentArgument || !Parse(argv[kHostPidArgument], host_pid) ||
      !Parse(argv[kExtraEnvironmentArgument], extra_count) || extra_count < 0 ||
      argc < kFirstExtraEnvironmentArgument + extra_count + kFirstNeededArgument - 1) {
    std::fputs("sayhello-load-helper is started by the SayHello module loader, not by hand\n", stderr);
    return 2;
  }
  const int first_module_argument = kFirstExtraEnvironmentArgument + extra_count;
  const int library_count = argc - first_module_argument - (kFirstNeededArgument - 1);

  // The host process, watched for its end: where it is already gone, its
  // pid may name another process, but then this one's parent is no longer it.
  const int host = static_cast<int>(syscall(SYS_pidfd_open, host_pid, 0));
  if (getppid() != host_pid) return 1;
  // Every process the module starts, however it leaves its parent, comes to
  // this one when orphaned, which ends them all.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  SetDisposition(SIGPIPE, SIG_IGN);
  ModuleLaunch launch{argv[kProgramArgument], nullptr, nullptr, -1, {}};
  sigemptyset(&launch.blocked);
  sigaddset(&launch.blocked, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &launch.blocked, nullptr);
  const int child_ended = signalfd(-1, &launch.blocked, SFD_CLOEXEC | SFD_NONBLOCK);

  // The latest lines the module's process logged, which outlive it here.
  const int lines = memfd_create("sayhello-latest-lines", MFD_CLOEXEC);
  const LatestLines* latest = MapLatestLines(lines);
  if (latest != nullptr) launch.lines = lines;

  // Its arguments: its program, then those after the extra environment.
  launch.argv = static_cast<char**>(std::calloc(static_cast<std::size_t>(argc), sizeof(char*)));
  launch.environment = ModuleEnvironment(argv + kFirstExtraEnvironmentArgument, extra_count);
  int error = ENOMEM;
  pid_t child = -1;
  if (launch.argv != nullptr && launch.environment != nullptr) {
    launch.argv[0] = argv[kProgramArgument];
    for (int i = first_module_argument; i < argc; ++i) launch.argv[1 + i - first_module_argument] = argv[i];
    child = StartModuleProcess(launch, error);
  }
  std::free(launch.argv);
  std::free(launch.environment);
  close(kModuleFd);
  close(kChannelFd);
  for (int i = 0; i < library_count; ++i) close(kFirstLibraryFd + i);
  if (child < 0) {
    ReportCannotStart(error);
    return 1;
  }

  const End end = AwaitEnd(child, child_ended, host);
  if (end != End::kByItself) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, __WALL) < 0 && errno == EINTR) {
  }
  EndDescendants(child);
  if (end == End::kHostGone) return 1;
  ReportEnd(latest, status);
  return 0;
}
