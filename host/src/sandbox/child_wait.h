// Waiting for a child process with a time limit, reading what it says meanwhile.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace sayhello::internal {

struct ChildEnd {
  bool in_time = false;            // false: killed at the time limit, or when the peer went
  bool peer_gone = false;          // the peer's end of its descriptor was closed first
  std::optional<int> wait_status;  // none where another waiter in the process took it
  std::string said;                // everything it wrote to the answer pipe
};

// Waits for child pid to end, reading the non-blocking answer pipe as it
// writes; at the time limit, or when peer (a descriptor watched for its other
// end closing) reports so, kills the child's process group (the child alone
// where it leads none) with SIGKILL. Always reaps the child (unless another
// waiter in the process takes it first) and never waits for anyone else. A
// time limit too large to reach is no limit.
ChildEnd AwaitChild(pid_t pid, int answer, std::chrono::milliseconds time_limit, std::optional<int> peer = {});

// now + limit on the steady clock, or the end of time where that lies past
// what the clock counts.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::milliseconds limit);

// a + b, or the largest duration where that overflows.
std::chrono::milliseconds SaturatingSum(std::chrono::milliseconds a, std::chrono::milliseconds b);

}  // namespace sayhello::internal
