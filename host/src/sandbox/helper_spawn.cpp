/*
 * Locates the helper files that may be run and starts the helper with posix_spawn.
 * TrustedHelperFile resolves a name in the helper's folder and requires CheckChangeableOnlyByUs on
 * the real path; TrustedHelper applies it to the helper itself and also needs execute permission.
 * SpawnHelper runs a program under a SpawnPlan, which fixes its descriptors, signal state and
 * process group. CopiesAbove, DurationText and SignalName help callers prepare descriptors and
 * messages.
 */
#include "sandbox/helper_spawn.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "sandbox/helper_location.h"
#include "system/error_text.h"

namespace sayhello::internal {
namespace {

// posix_spawn's plan: the placements, /dev/null as 0, 1 and 2, nothing else
// open, no signal blocked, every signal at its default, a process group of
// its own.
class SpawnPlan {
 public:
  explicit SpawnPlan(const std::vector<Placement>& placements) {
    posix_spawn_file_actions_init(&actions_);
    // File actions run in the order added: 0 is opened on /dev/null and copied to 1 and 2 before
    // the placements, so a placement that targets 0, 1 or 2 replaces the /dev/null copy.
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions_, 0, 1);
    posix_spawn_file_actions_adddup2(&actions_, 0, 2);
    int first_free = 3;
    for (const Placement& placement : placements) {
      posix_spawn_file_actions_adddup2(&actions_, placement.source, placement.target);
      // first_free lies past the highest target: targets 3 and 5 give 6.
      first_free = std::max(first_free, placement.target + 1);
    }
    // A glibc extension: closes every descriptor from first_free up in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions_, first_free);
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    // Group 0 makes the child's own pid its group id, so kill(-pid) reaches it and whatever it
    // starts that stays in the group.
    posix_spawnattr_setpgroup(&attributes_, 0);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }

  Result<pid_t> Spawn(const char* path, char* const* argv, char* const* environment) const {
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno.
    if (const int error = posix_spawn(&pid, path, &actions_, &attributes_, argv, environment); error != 0) {
      return Failure(FailureKind::kResource, ErrorText(error));
    }
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

}  // namespace

Result<std::string> TrustedHelperFile(const std::string& name) {
  auto helper = HelperPath();
  if (!helper) return helper.failure();
  // Keeps the helper's path up to and including its last '/', then appends name.
  const std::string path = helper->substr(0, helper->rfind('/') + 1) + name;
  auto cannot_start = [&helper, &path](const std::string& why) {
    return Failure(FailureKind::kResource,
                   "cannot start the isolation helper " + (path == *helper ? *helper : path) + ": " + why);
  };
  char resolved[PATH_MAX];
  // realpath resolves symbolic links, so the check judges the real file and its real folders, and
  // callers get back the very path that was checked.
  if (realpath(path.c_str(), resolved) == nullptr) return cannot_start(ErrorText(errno));
  if (auto trusted = CheckChangeableOnlyByUs(resolved); !trusted) return cannot_start(trusted.error());
  return std::string(resolved);
}

Result<std::string> TrustedHelper() {
  auto helper = HelperPath();
  if (!helper) return helper.failure();
  auto resolved = TrustedHelperFile(helper->substr(helper->rfind('/') + 1));
  if (!resolved) return resolved.failure();
  // access(2) checks against the real user and group ids, not the effective ones.
  if (access(resolved->c_str(), X_OK) != 0)
    return Failure(FailureKind::kResource, "cannot start the isolation helper " + *helper + ": " + ErrorText(errno));
  return resolved;
}

Result<pid_t> SpawnHelper(const std::string& program, const std::vector<std::string>& arguments,
                          const std::vector<Placement>& placements, char* const* environment) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  // argv points into the strings of arguments and ends with the null pointer exec requires;
  // arguments[0] becomes the program's argv[0].
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The plan lives only until the spawn returns.
  return SpawnPlan(placements).Spawn(program.c_str(), argv.data(), environment);
}

Result<std::vector<Descriptor>> CopiesAbove(const std::vector<int>& fds, int above) {
  std::vector<Descriptor> copies;
  copies.reserve(fds.size());
  for (const int fd : fds) {
    // F_DUPFD_CLOEXEC gives the lowest free descriptor at or above `above`, with close-on-exec
    // set.
    copies.emplace_back(fcntl(fd, F_DUPFD_CLOEXEC, above));
    if (!copies.back().is_open()) return Failure(FailureKind::kResource, ErrorText(errno));
  }
  return copies;
}

std::string DurationText(std::chrono::milliseconds limit) {
  // 2000 gives "2 s", 1500 gives "1500 ms" and 0 gives "0 s".
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

std::string SignalName(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  // sigabbrev_np gives "SEGV" for SIGSEGV, without the prefix, and a null pointer for a number it
  // does not know, which gives "signal 99".
  return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

}  // namespace sayhello::internal
