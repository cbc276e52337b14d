// sayhello-load-helper: loads a module in a process of its own for a host that
// asked for isolation, so that a module that crashes or hangs while loading
// takes down a child of this program rather than the host. Started by the
// loader only (see src/isolation_protocol.h).
#include <sayhello/say_hello.h>
#include <sayhello/stdlog.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "src/child_wait.h"
#include "src/descriptor_load.h"
#include "src/isolation_protocol.h"
#include "src/module_file_check.h"

namespace {

using namespace sayhello::internal;

std::string TryLoading(const char* real_path) {
  auto loaded = LoadDescriptor(kHelperModuleFd, real_path);
  if (!loaded) return kRefused + loaded.error();
  if (dlsym(loaded.value(), sayhello::kPluginSymbol) == nullptr) {
    return kRefused + std::string(kNoPluginSymbol);
  }
  return kLoaded;
}

void Say(int fd, const std::string& answer) {
  if (write(fd, answer.data(), answer.size()) < 0) _exit(1);
}

// How the child that loaded the module ended.
std::string Outcome(const ChildEnd& end) {
  if (!end.in_time) return kTimeout;
  if (end.said == kLoaded || end.said.starts_with(kRefused)) return end.said;
  if (WIFSIGNALED(end.status)) return kSignal + std::to_string(WTERMSIG(end.status));
  return kStatus + std::to_string(WEXITSTATUS(end.status));
}

}  // namespace

int main(int argc, char** argv) {
  long long limit = 0;
  const std::string_view limit_text = argc == 3 ? argv[2] : "";
  if (argc != 3 || std::from_chars(limit_text.data(), limit_text.data() + limit_text.size(), limit).ec != std::errc()) {
    std::fputs("sayhello-load-helper is started by the SayHello module loader, not by hand\n", stderr);
    return 2;
  }
  stdlog::SetSink(stdlog::Sink::Discard());

  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    // Dies with the helper, should the host kill it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    fcntl(pipe_ends[1], F_SETFL, 0);
    Say(pipe_ends[1], TryLoading(argv[1]));
    _exit(0);  // no destructors of the module: loading is what was asked about
  }
  close(pipe_ends[1]);
  Say(kHelperAnswerFd, Outcome(AwaitChild(child, pipe_ends[0], std::chrono::milliseconds(limit))));
  return 0;
}
