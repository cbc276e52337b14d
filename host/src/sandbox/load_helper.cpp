// sayhello-load-helper: loads a module in a process of its own for a host that
// asked for isolation, so that a module that crashes or hangs while loading
// takes down a child of this program rather than the host (see
// src/isolation_protocol.h); or, for a host that asked for a sandbox, runs the
// module confined in a child for its whole life (see src/sandbox_protocol.h).
// Started by the loader only.
#include <sayhello/say_hello.h>
#include <sayhello/stdlog.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "elf/module_refusals.h"
#include "loading/descriptor_load.h"
#include "sandbox/child_wait.h"
#include "sandbox/descendants.h"
#include "sandbox/isolation_protocol.h"
#include "sandbox/sandbox_helper.h"
#include "sandbox/sandbox_protocol.h"

#ifdef SAYHELLO_SANITIZED
// Sanitizer builds (for tests): a module's fault ends the helper's child with
// its plain signal, as in a build without them, which the host reports. The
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

std::string TryLoading(const std::vector<LibraryDescriptor>& libraries) {
  auto loaded = LoadDescriptors(kHelperModuleFd, libraries);
  if (!loaded) return kRefused + loaded.error();
  if (dlsym(loaded.value(), sayhello::kPluginSymbol) == nullptr) {
    return kRefused + NoPlugin().message();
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
  const int status = end.wait_status.value_or(0);
  if (WIFSIGNALED(status)) return kSignal + std::to_string(WTERMSIG(status));
  return kStatus + std::to_string(WEXITSTATUS(status));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == sayhello::internal::sandbox::kMode) {
    return RunSandboxHelper(argc, argv);
  }
  long long limit = 0;
  const std::string_view limit_text = argc >= 2 ? argv[1] : "";
  if (argc < 2 || std::from_chars(limit_text.data(), limit_text.data() + limit_text.size(), limit).ec != std::errc()) {
    std::fputs("sayhello-load-helper is started by the SayHello module loader, not by hand\n", stderr);
    return 2;
  }
  std::vector<LibraryDescriptor> libraries;
  for (int i = 2; i < argc; ++i) libraries.push_back({argv[i], kHelperFirstLibraryFd + (i - 2), {}});
  stdlog::SetSink(stdlog::Sink::Discard());
  // Every process the module starts, however it leaves its parent, comes to
  // this one when orphaned, which ends them all before it answers.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    // A group of its own, for what it starts to be ended with it; and it dies
    // with the helper, should the helper be killed.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    fcntl(pipe_ends[1], F_SETFL, 0);
    Say(pipe_ends[1], TryLoading(libraries));
    _exit(0);  // no destructors of the module: loading is what was asked about
  }
  setpgid(child, child);  // whichever of the two runs first
  close(pipe_ends[1]);
  // The host's end of the answer pipe closes when the host goes: then nobody
  // waits for the answer any more.
  const ChildEnd end = AwaitChild(child, pipe_ends[0], std::chrono::milliseconds(limit), kHelperAnswerFd);
  EndDescendants(child);
  if (end.peer_gone) return 1;
  Say(kHelperAnswerFd, Outcome(end));
  return 0;
}
