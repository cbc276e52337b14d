// Test support: running a program of ours as its own process.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace sayhello::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs argv[0] with argv, feeding input on its standard input and collecting
// its standard output and standard error; or, with kClosed, starting it with
// standard error closed.
enum class StandardError { kCaptured, kClosed };
ProcessResult RunProcess(const std::vector<std::string>& argv, std::string_view input = {},
                         StandardError standard_error = StandardError::kCaptured);

// How a child process ended.
struct ChildEnd {
  bool hung = false;   // still running at the deadline: it was killed
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
  bool ExitedWith(int code) const { return !hung && signal == 0 && exit_code == code; }
  friend std::ostream& operator<<(std::ostream& out, const ChildEnd& end);
};

// Waits for child until deadline; kills it if it is still running then.
ChildEnd WaitForChild(pid_t child, std::chrono::milliseconds deadline);

// Waits until process pid (not a child of this one) has ended: is gone or a
// zombie; false if it still runs after bound, which only a failing test
// reaches.
bool ProcessEnds(pid_t pid, std::chrono::milliseconds bound);

// Runs argv[0] with argv, input (a pipe's worth at most) on its standard
// input, its standard output a pipe whose reader has gone, and its standard
// error collected into err; with sigpipe_ignored, SIGPIPE ignored, as a
// parent may leave it, otherwise at its default action.
ChildEnd RunWithOutputReaderGone(const std::vector<std::string>& argv, std::string_view input, bool sigpipe_ignored,
                                 std::string& err);

// Runs body in a forked child process, which exits with body's result, and
// waits for it until deadline: a fault that would kill or hang the test
// program shows as that child's end instead.
ChildEnd RunInChild(const std::function<int()>& body, std::chrono::milliseconds deadline);

}  // namespace sayhello::testing
