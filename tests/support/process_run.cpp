/*
 * Runs test programs as processes of their own in three ways: spawned with pipes on all three
 * standard streams, served by one poll loop; forked with standard output a pipe whose reader is
 * gone; or a forked copy of this process running a function. WaitForChild reaps a child, checking
 * every 200 microseconds until a deadline and killing the child at the deadline, and ChildEnd says
 * how it ended. ProcessEnds watches a process that is not a child through a pidfd.
 */
#include "process_run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "time_limits.h"

// Passed to posix_spawn so the program runs with this process's environment.
extern char** environ;

namespace sayhello::testing {
namespace {

// O_CLOEXEC keeps the ends out of programs started here; dup2 clears that flag on the copies made
// as 0, 1 and 2, so the child holds only those.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    read_end = ends[0];
    write_end = ends[1];
  }
};

// Setting -1 lets a second call do nothing, and poll skips entries whose descriptor is negative.
void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, std::string_view input, StandardError standard_error) {
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read_end, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end, 1);
  // The err pipe is still made; its write end is closed below, so its reader sees end of file at
  // once and err stays empty.
  if (standard_error == StandardError::kClosed) {
    posix_spawn_file_actions_addclose(&actions, 2);
  } else {
    posix_spawn_file_actions_adddup2(&actions, err.write_end, 2);
  }

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  ProcessResult result;
  pid_t pid = -1;
  // args[0] is taken as a path, with no search of PATH; the call gives an error number instead of
  // setting errno.
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends, or the output pipes would still have a writer here and
  // never reach end of file.
  CloseIfOpen(in.read_end);
  CloseIfOpen(out.write_end);
  CloseIfOpen(err.write_end);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run " << argv[0] << ": " << std::strerror(spawned);
    CloseIfOpen(in.write_end);
    CloseIfOpen(out.read_end);
    CloseIfOpen(err.read_end);
    return result;
  }

  // A blocking write of a large input could wait on a child that is itself waiting for its full
  // output pipe to be read.
  fcntl(in.write_end, F_SETFL, O_NONBLOCK);
  if (input.empty()) CloseIfOpen(in.write_end);
  // The loop ends only when both output pipes have ended; input is fed whenever the pipe has room.
  while (out.read_end >= 0 || err.read_end >= 0) {
    pollfd watch[3] = {{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}, {in.write_end, POLLOUT, 0}};
    if (poll(watch, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A write that fails, for example once the child has closed its standard input, stops the
    // feeding; the child then reads end of file.
    if (watch[2].revents != 0) {
      const ssize_t put = write(in.write_end, input.data(), input.size());
      if (put > 0) input.remove_prefix(static_cast<std::size_t>(put));
      if (put < 0 || input.empty()) CloseIfOpen(in.write_end);
    }
    // A read of 0 bytes is end of file; any error but EINTR also closes that pipe, so the loop
    // cannot spin on it.
    for (auto [index, into] : {std::pair{0, &result.out}, std::pair{1, &result.err}}) {
      if (watch[index].revents == 0) continue;
      char chunk[65536];
      const ssize_t got = read(watch[index].fd, chunk, sizeof chunk);
      if (got > 0) {
        into->append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        CloseIfOpen(index == 0 ? out.read_end : err.read_end);
      }
    }
  }
  CloseIfOpen(in.write_end);

  int status = 0;
  // exit_code stays -1 when a signal ended the program.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::ostream& operator<<(std::ostream& out, const ChildEnd& end) {
  if (end.hung) return out << "hung past its deadline";
  if (end.signal != 0) return out << "killed by signal " << end.signal << " (" << strsignal(end.signal) << ")";
  return out << "exited with " << end.exit_code;
}

// An error from waitpid other than EINTR returns a ChildEnd that is neither hung nor signalled,
// with exit code -1. At the deadline the child is killed and reaped, so no zombie is left.
ChildEnd WaitForChild(pid_t child, std::chrono::milliseconds deadline) {
  ChildEnd end;
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return end;
    if (std::chrono::steady_clock::now() > give_up) {
      end.hung = true;
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return end;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

// A pidfd becomes readable once its process has ended. If it cannot be opened the process is taken
// as gone; an EINTR restarts the wait with the whole bound.
bool ProcessEnds(pid_t pid, std::chrono::milliseconds bound) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // gone already
  pollfd watch{fd, POLLIN, 0};
  int ready = 0;
  while ((ready = poll(&watch, 1, static_cast<int>(bound.count()))) < 0 && errno == EINTR) {
  }
  close(fd);
  return ready == 1;
}

// The input goes into the pipe before the child starts, so it must fit in one write; the write end
// then closes so the child reads end of file after it.
ChildEnd RunWithOutputReaderGone(const std::vector<std::string>& argv, std::string_view input, bool sigpipe_ignored,
                                 std::string& err) {
  Pipe in, out, errors;
  if (write(in.write_end, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    ADD_FAILURE() << "input longer than a pipe holds";
  }
  CloseIfOpen(in.write_end);
  // With the read end closed before the fork, no process reads the child's standard output.
  CloseIfOpen(out.read_end);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The arguments are built before fork so the child allocates nothing.
  const pid_t child = fork();
  if (child == 0) {
    // Only calls safe after fork() in a process with threads.
    signal(SIGPIPE, sigpipe_ignored ? SIG_IGN : SIG_DFL);
    // 127 reports a child that could not set up its streams or start the program.
    if (dup2(in.read_end, 0) < 0 || dup2(out.write_end, 1) < 0 || dup2(errors.write_end, 2) < 0) _exit(127);
    execv(args[0], args.data());
    _exit(127);
  }
  // Unless the parent drops the error pipe's write end, the read loop below never sees end of
  // file.
  CloseIfOpen(in.read_end);
  CloseIfOpen(out.write_end);
  CloseIfOpen(errors.write_end);
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    CloseIfOpen(errors.read_end);
    return {};
  }
  // Standard error is drained only after the child has ended; until then its output waits in the
  // pipe.
  const ChildEnd end = WaitForChild(child, kUnreachable);
  char chunk[4096];
  for (ssize_t got; (got = read(errors.read_end, chunk, sizeof chunk)) > 0;) {
    err.append(chunk, static_cast<std::size_t>(got));
  }
  CloseIfOpen(errors.read_end);
  return end;
}

// _exit skips this process's exit handlers and stdio flushing, which belong to the parent; only
// the low 8 bits of body's result survive, so 256 reads as 0.
ChildEnd RunInChild(const std::function<int()>& body, std::chrono::milliseconds deadline) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return {};
  }
  return WaitForChild(child, deadline);
}

}  // namespace sayhello::testing
