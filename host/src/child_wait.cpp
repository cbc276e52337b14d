#include "child_wait.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "descriptor.h"

namespace sayhello::internal {
namespace {

// Reads what is there to read without waiting; false at the end of the pipe.
bool ReadAvailable(int fd, std::string& into) {
  char buffer[512];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && errno == EAGAIN;
  }
}

// Polls the child's pidfd, which turns readable when it ends; gives whether
// it ended before the deadline.
bool EndsInTime(int process, int answer, std::chrono::milliseconds time_limit, std::string& said) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  pollfd watched[] = {{process, POLLIN, 0}, {answer, POLLIN, 0}};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    watched[0].revents = watched[1].revents = 0;
    const int ready = poll(watched, 2, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready < 0 && errno != EINTR) return false;
    if (watched[1].revents != 0 && !ReadAvailable(answer, said)) watched[1].fd = -1;
    if (watched[0].revents != 0) return true;
  }
}

}  // namespace

ChildEnd AwaitChild(pid_t pid, int answer, std::chrono::milliseconds time_limit) {
  ChildEnd end;
  // The pid stays the child's until it is reaped, which only a waiter in
  // this process can do.
  const Descriptor process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  end.in_time = process.get() >= 0 && EndsInTime(process.get(), answer, time_limit, end.said);
  if (!end.in_time) kill(pid, SIGKILL);
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = waitpid(pid, &status, __WALL)) < 0 && errno == EINTR) {
  }
  if (reaped == pid) end.status = status;
  ReadAvailable(answer, end.said);
  return end;
}

}  // namespace sayhello::internal
