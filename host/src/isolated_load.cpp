#include "isolated_load.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "child_wait.h"
#include "descriptor.h"
#include "error_text.h"
#include "isolation_protocol.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): <unistd.h> declares it only with _GNU_SOURCE

namespace sayhello::internal {
namespace {

using Outcome = Result<void>;

// Time the helper gets beyond the module's time limit to start, wait and answer.
constexpr std::chrono::seconds kHelperGrace{5};

// The helper lies in a folder fixed relative to the loader library's own
// folder: one way in the install tree, another in the build tree.
Result<std::string> HelperPath() {
  Dl_info self{};
  char library[PATH_MAX];
  if (dladdr(reinterpret_cast<const void*>(&LoadInHelper), &self) == 0 || self.dli_fname == nullptr ||
      realpath(self.dli_fname, library) == nullptr) {
    return Result<std::string>::Failure("cannot find the loader library's folder");
  }
  const std::string folder = std::string(library).substr(0, std::string_view(library).rfind('/') + 1);
  std::string installed = folder + SAYHELLO_LOAD_HELPER_FROM_LIBDIR;
  if (access(installed.c_str(), X_OK) == 0) return Result<std::string>::Success(std::move(installed));
  return Result<std::string>::Success(folder + SAYHELLO_LOAD_HELPER_FROM_BUILD_LIBDIR);
}

// Starts the helper with the module as descriptor 3, the answer pipe as 4,
// /dev/null as 0, 1 and 2, nothing else open, no signal blocked and every
// signal at its default.
class SpawnPlan {
 public:
  SpawnPlan(int module, int answer) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions_, 0, 1);
    posix_spawn_file_actions_adddup2(&actions_, 0, 2);
    posix_spawn_file_actions_adddup2(&actions_, module, kHelperModuleFd);
    posix_spawn_file_actions_adddup2(&actions_, answer, kHelperAnswerFd);
    posix_spawn_file_actions_addclosefrom_np(&actions_, kHelperAnswerFd + 1);
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }

  // The helper's pid, or the error number.
  int Spawn(const char* path, char* const* argv, pid_t& pid) const {
    return posix_spawn(&pid, path, &actions_, &attributes_, argv, environ);
  }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

// A copy of fd numbered above the helper's fixed descriptors, so that placing
// one of them cannot overwrite another that is still to be placed.
int Above(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, kHelperAnswerFd + 1); }

std::string Duration(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

std::string SignalName(const std::string& number) {
  int signal = 0;
  std::from_chars(number.data(), number.data() + number.size(), signal);
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + number;
}

Outcome Interpret(const std::string& answer, std::chrono::milliseconds time_limit) {
  if (answer == kLoaded) return Outcome::Success();
  if (answer.starts_with(kRefused)) return Outcome::Failure(answer.substr(sizeof kRefused - 1));
  if (answer.starts_with(kSignal)) {
    return Outcome::Failure("crashed with " + SignalName(answer.substr(sizeof kSignal - 1)) + " while loading");
  }
  if (answer.starts_with(kStatus)) {
    return Outcome::Failure("exited with status " + answer.substr(sizeof kStatus - 1) + " while loading");
  }
  if (answer == kTimeout) return Outcome::Failure("did not finish loading within " + Duration(time_limit));
  return Outcome::Failure("the isolation helper ended without an answer");
}

}  // namespace

Result<void> LoadInHelper(int fd, const std::string& real_path, std::chrono::milliseconds time_limit) {
  auto helper = HelperPath();
  if (!helper) return Outcome::Failure(helper.error());
  std::string program = std::move(helper).value();
  auto cannot_start = [&program](const std::string& why) {
    return Outcome::Failure("cannot start the isolation helper " + program + ": " + why);
  };
  if (access(program.c_str(), X_OK) != 0) return cannot_start(ErrorText(errno));

  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) return cannot_start(ErrorText(errno));
  const Descriptor answer(pipe_ends[0]);
  Descriptor answer_sink(pipe_ends[1]);
  const Descriptor module_copy(Above(fd));
  const Descriptor sink_copy(Above(answer_sink.get()));
  if (module_copy.get() < 0 || sink_copy.get() < 0) return cannot_start(ErrorText(errno));
  // The helper writes its answer blocking; the host's end stays non-blocking.
  fcntl(sink_copy.get(), F_SETFL, 0);

  std::string path_argument = real_path;
  std::string limit_argument = std::to_string(time_limit.count());
  char* const argv[] = {program.data(), path_argument.data(), limit_argument.data(), nullptr};
  pid_t pid = 0;
  const SpawnPlan plan(module_copy.get(), sink_copy.get());
  if (const int error = plan.Spawn(program.c_str(), argv, pid); error != 0) return cannot_start(ErrorText(error));
  answer_sink.Reset();

  const ChildEnd end = AwaitChild(pid, answer.get(), time_limit + kHelperGrace);
  if (!end.in_time) return Outcome::Failure("did not finish loading within " + Duration(time_limit));
  return Interpret(end.said, time_limit);
}

}  // namespace sayhello::internal
