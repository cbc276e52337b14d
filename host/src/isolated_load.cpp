#include "isolated_load.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "child_wait.h"
#include "descriptor.h"
#include "error_text.h"
#include "helper_location.h"
#include "isolation_protocol.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): <unistd.h> declares it only with _GNU_SOURCE

namespace sayhello::internal {
namespace {

using Outcome = Result<void>;

// Time the helper gets beyond the module's time limit to start, wait and answer.
constexpr std::chrono::seconds kHelperGrace{5};

// Starts the helper in a process group of its own with its descriptors placed
// (see isolation_protocol.h), /dev/null as 0, 1 and 2, nothing else open, no
// signal blocked and every signal at its default.
class SpawnPlan {
 public:
  // sources[i] becomes descriptor kHelperModuleFd + i; each is numbered above
  // all the targets, so that placing one cannot overwrite another.
  explicit SpawnPlan(const std::vector<int>& sources) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions_, 0, 1);
    posix_spawn_file_actions_adddup2(&actions_, 0, 2);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      posix_spawn_file_actions_adddup2(&actions_, sources[i], kHelperModuleFd + static_cast<int>(i));
    }
    posix_spawn_file_actions_addclosefrom_np(&actions_, kHelperModuleFd + static_cast<int>(sources.size()));
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setpgroup(&attributes_, 0);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }

  Result<pid_t> Spawn(const char* path, char* const* argv) const {
    pid_t pid = 0;
    if (const int error = posix_spawn(&pid, path, &actions_, &attributes_, argv, environ); error != 0) {
      return Failure(ErrorText(error));
    }
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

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
  if (answer.starts_with(kRefused)) return Failure(answer.substr(sizeof kRefused - 1));
  if (answer.starts_with(kSignal)) {
    return Failure("crashed with " + SignalName(answer.substr(sizeof kSignal - 1)) + " while loading");
  }
  if (answer.starts_with(kStatus)) {
    return Failure("exited with status " + answer.substr(sizeof kStatus - 1) + " while loading");
  }
  if (answer == kTimeout) return Failure("did not finish loading within " + Duration(time_limit));
  return Failure("the isolation helper ended without an answer");
}

// The helper's path, resolved, once it is known that nobody but root or this
// user can have put it there.
Result<std::string> TrustedHelper() {
  auto helper = HelperPath();
  if (!helper) return helper.failure();
  auto cannot_start = [&helper](const std::string& why) {
    return Failure("cannot start the isolation helper " + *helper + ": " + why);
  };
  char resolved[PATH_MAX];
  if (realpath(helper->c_str(), resolved) == nullptr) return cannot_start(ErrorText(errno));
  if (auto trusted = CheckChangeableOnlyByUs(resolved); !trusted) return cannot_start(trusted.error());
  if (access(resolved, X_OK) != 0) return cannot_start(ErrorText(errno));
  return std::string(resolved);
}

}  // namespace

Result<void> LoadInHelper(int fd, const std::vector<LibraryDescriptor>& libraries,
                          std::chrono::milliseconds time_limit) {
  auto helper = TrustedHelper();
  if (!helper) return helper.failure();
  std::string program = std::move(helper).value();
  auto cannot_start = [&program](const std::string& why) {
    return Failure("cannot start the isolation helper " + program + ": " + why);
  };

  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) return cannot_start(ErrorText(errno));
  const Descriptor answer(pipe_ends[0]);
  Descriptor answer_sink(pipe_ends[1]);
  // The helper writes its answer blocking; the host's end stays non-blocking.
  fcntl(answer_sink.get(), F_SETFL, 0);

  // Copies numbered above every descriptor the helper is to get.
  const int above = kHelperFirstLibraryFd + static_cast<int>(libraries.size());
  std::vector<Descriptor> copies;
  std::vector<int> sources;
  std::vector<int> originals{fd, answer_sink.get()};
  for (const LibraryDescriptor& library : libraries) originals.push_back(library.fd);
  for (const int original : originals) {
    copies.emplace_back(fcntl(original, F_DUPFD_CLOEXEC, above));
    if (!copies.back().is_open()) return cannot_start(ErrorText(errno));
    sources.push_back(copies.back().get());
  }

  std::vector<std::string> arguments{program, std::to_string(time_limit.count())};
  for (const LibraryDescriptor& library : libraries) arguments.push_back(library.needed);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  auto pid = SpawnPlan(sources).Spawn(program.c_str(), argv.data());
  if (!pid) return cannot_start(pid.error());
  answer_sink.Reset();
  copies.clear();

  const ChildEnd end = AwaitChild(*pid, answer.get(), SaturatingSum(time_limit, kHelperGrace));
  if (!end.in_time) return Failure("did not finish loading within " + Duration(time_limit));
  return Interpret(end.said, time_limit);
}

}  // namespace sayhello::internal
