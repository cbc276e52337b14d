// Waiting for a child process with a time limit, reading what it says meanwhile.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace sayhello::internal {

struct ChildEnd {
  bool in_time = false;  // false: killed at the time limit
  int status = -1;       // its wait status; -1 where another waiter in the process took it
  std::string said;      // everything it wrote to the answer pipe
};

// Waits for child pid to end, reading the non-blocking answer pipe as it
// writes; kills it with SIGKILL at the time limit. Always reaps it (unless
// another waiter in the process takes it first) and never waits for anyone
// else.
ChildEnd AwaitChild(pid_t pid, int answer, std::chrono::milliseconds time_limit);

}  // namespace sayhello::internal
