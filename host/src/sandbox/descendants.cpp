#include "sandbox/descendants.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sayhello::internal {
namespace {

// The parent of process pid, from /proc/PID/stat: "PID (NAME) STATE PPID ...",
// where NAME may hold anything, ')' and blanks among it; 0 for a process gone
// meanwhile.
pid_t ParentOf(std::string_view pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%.*s/stat", static_cast<int>(pid.size()), pid.data());
  const int stat_file = open(path, O_RDONLY | O_CLOEXEC);
  if (stat_file < 0) return 0;
  char text[512];
  const ssize_t got = read(stat_file, text, sizeof text);
  close(stat_file);
  if (got <= 0) return 0;
  const std::string_view line(text, static_cast<std::size_t>(got));
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string_view::npos || line.size() < name_end + 4) return 0;
  // past ") S "; cut by hand, as substr()'s range check needs a C++ runtime
  const std::string_view parent(line.data() + name_end + 4, line.size() - (name_end + 4));
  pid_t value = 0;
  if (std::from_chars(parent.data(), parent.data() + parent.size(), value).ec != std::errc()) return 0;
  return value;
}

// Kills every child of this process; gives how many there were.
int KillChildren() {
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return 0;
  const pid_t self = getpid();
  int killed = 0;
  while (const dirent* entry = readdir(processes)) {
    const std::string_view name = entry->d_name;
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size()) continue;
    if (ParentOf(name) != self) continue;
    kill(pid, SIGKILL);
    ++killed;
  }
  closedir(processes);
  return killed;
}

}  // namespace

void EndDescendants(pid_t group) {
  kill(-group, SIGKILL);
  for (;;) {
    int status = 0;
    const pid_t reaped = waitpid(-1, &status, WNOHANG | __WALL);
    if (reaped > 0 || (reaped < 0 && errno == EINTR)) continue;
    if (reaped < 0) return;  // ECHILD: no child left
    // Children that left the group remain, or processes orphaned since, which
    // are children now. Each round waits for one of those killed to end.
    if (KillChildren() == 0) return;
    while (waitpid(-1, &status, __WALL) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace sayhello::internal
