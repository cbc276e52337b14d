// Test support: waiting for another thread of this process to reach a state
// the kernel reports (asleep in a given system call), or for a condition to
// hold, up to a deadline far past any healthy run. Tests wait for states, not
// for fixed times: a run on a loaded machine only takes longer, and one
// that never gets there fails with the deadline's message.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <thread>

namespace sayhello::testing {

inline constexpr auto kStateDeadline = std::chrono::seconds(60);

// Polls until done() holds or the deadline passes; returns whether it holds.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::steady_clock::duration deadline = kStateDeadline) {
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// What /proc says thread tid of this process is doing: its scheduler state
// ('R' running or ready, 'S' asleep, ...) and the system call it is in, or -1.
struct ThreadActivity {
  char state = '?';
  long system_call = -1;
};

inline ThreadActivity ActivityOf(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  ThreadActivity activity;
  std::ifstream stat(task + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state follows the command name, which is in parentheses.
  const auto name_end = text.rfind(')');
  if (name_end != std::string::npos && name_end + 2 < text.size()) activity.state = text[name_end + 2];
  std::ifstream system_call(task + "/syscall");
  if (!(system_call >> activity.system_call)) activity.system_call = -1;
  return activity;
}

// The system calls a thread of the logger sleeps in: waiting for the lock
// (futex), or for a full descriptor (its write, or poll).
inline constexpr std::initializer_list<long> kLoggerSleeps = {SYS_futex, SYS_pwritev2, SYS_write, SYS_sendto, SYS_poll};

// Waits until thread tid sleeps in one of the system calls; false if it does
// not by the deadline.
inline bool WaitUntilAsleepIn(pid_t tid, std::initializer_list<long> system_calls = kLoggerSleeps) {
  return WaitFor([&] {
    const ThreadActivity activity = ActivityOf(tid);
    if (activity.state != 'S') return false;
    for (const long call : system_calls) {
      if (activity.system_call == call) return true;
    }
    return false;
  });
}

}  // namespace sayhello::testing
