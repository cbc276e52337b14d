#include "sandbox/child_wait.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "system/descriptor.h"

namespace sayhello::internal {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

milliseconds SaturatingSum(milliseconds a, milliseconds b) {
  if (b > milliseconds::zero() && a > milliseconds::max() - b) return milliseconds::max();
  return a + b;
}

steady_clock::time_point DeadlineAfter(milliseconds limit) {
  const auto now = steady_clock::now();
  if (limit <= milliseconds::zero()) return now;
  if (limit >= std::chrono::duration_cast<milliseconds>(steady_clock::time_point::max() - now)) {
    return steady_clock::time_point::max();
  }
  return now + limit;
}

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
// it ended before the deadline and before the peer went.
bool EndsInTime(int process, int answer, milliseconds time_limit, std::optional<int> peer, ChildEnd& end) {
  const auto deadline = DeadlineAfter(time_limit);
  // A descriptor of -1 is not polled.
  pollfd watched[] = {{process, POLLIN, 0}, {answer, POLLIN, 0}, {peer.value_or(-1), 0, 0}};
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return false;
    for (pollfd& watch : watched) watch.revents = 0;
    const int ready = poll(watched, 3, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready < 0 && errno != EINTR) return false;
    if (watched[1].revents != 0 && !ReadAvailable(answer, end.said)) watched[1].fd = -1;
    if (watched[0].revents != 0) return true;
    if (watched[2].revents != 0) {
      end.peer_gone = true;
      return false;
    }
  }
}

}  // namespace

ChildEnd AwaitChild(pid_t pid, int answer, milliseconds time_limit, std::optional<int> peer) {
  ChildEnd end;
  // The pid stays the child's until it is reaped, which only a waiter in
  // this process can do.
  const Descriptor process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  end.in_time = process.is_open() && EndsInTime(process.get(), answer, time_limit, peer, end);
  if (!end.in_time && kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = waitpid(pid, &status, __WALL)) < 0 && errno == EINTR) {
  }
  if (reaped == pid) end.wait_status = status;
  ReadAvailable(answer, end.said);
  return end;
}

}  // namespace sayhello::internal
