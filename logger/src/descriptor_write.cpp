// How a line reaches a descriptor whole, and never as SIGPIPE. Cancellation
// is disabled wherever this reaches the C library's cancellation points.
#include "descriptor_write.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "caller_state.h"

namespace stdlog::internal {
namespace {

// Keeps a write to a pipe from delivering SIGPIPE, without touching the
// process-wide disposition: SIGPIPE is blocked in this thread for the write,
// and a SIGPIPE that this write raised is consumed before it is unblocked.
// A SIGPIPE that was already pending from elsewhere stays pending.
class SigpipeSuppression {
 public:
  SigpipeSuppression() noexcept {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous);
    was_blocked_ = sigismember(&previous, SIGPIPE) == 1;
    // While SIGPIPE was unblocked, none could be pending for this thread; only
    // a thread that blocks it itself may already hold one.
    if (was_blocked_) {
      sigset_t pending;
      sigpending(&pending);
      was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
  }

  SigpipeSuppression(const SigpipeSuppression&) = delete;
  SigpipeSuppression& operator=(const SigpipeSuppression&) = delete;

  void NoteBrokenPipe() noexcept { raised_ = true; }

  ~SigpipeSuppression() {
    if (raised_ && !was_pending_) {
      const timespec no_wait{};
      while (sigtimedwait(&sigpipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    if (!was_blocked_) pthread_sigmask(SIG_UNBLOCK, &sigpipe_, nullptr);
  }

 private:
  sigset_t sigpipe_;
  bool was_blocked_ = false;
  bool was_pending_ = false;
  bool raised_ = false;
};

// Blocks until fd can take more bytes. False if fd cannot be polled at all.
bool WaitUntilWritable(int fd) noexcept {
  pollfd watch{fd, POLLOUT, 0};
  for (;;) {
    const int ready = poll(&watch, 1, -1);
    if (ready > 0) return (watch.revents & POLLNVAL) == 0;  // errors surface in the next write
    if (ready < 0 && errno != EINTR) return false;
  }
}

// One write request for rest; what write() returns.
ssize_t WriteOnce(int fd, DescriptorKind kind, WriteMethod method, std::string_view rest) noexcept {
  if (method == WriteMethod::kNoSignalFlag) {
    const iovec piece{const_cast<char*>(rest.data()), rest.size()};
    return pwritev2(fd, &piece, 1, -1, kNoSignalFlag);
  }
  if (kind == DescriptorKind::kSocket) return send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
  return write(fd, rest.data(), rest.size());
}

// The retry loop: one write request after another until the line is out or
// the descriptor refuses it. With suppression set, a broken pipe's SIGPIPE
// is consumed. A descriptor that refuses the no-signal flag turns `method`
// into kMaskSignal; the caller then goes on with it.
// Nothing when a socket's write found another kind of file, or the method
// changed: the caller then goes on as for a pipe, or with the new method.
std::optional<WriteResult> WriteUntilDone(int fd, DescriptorKind kind, WriteMethod& method, std::string_view& rest,
                                          SigpipeSuppression* suppression) noexcept {
  while (!rest.empty()) {
    const ssize_t written = WriteOnce(fd, kind, method, rest);
    if (written > 0) {
      rest.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written == 0) return WriteResult::kDropped;  // the descriptor takes nothing: nothing to wait for
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:  // also EWOULDBLOCK, on Linux
        if (!WaitUntilWritable(fd)) return WriteResult::kDropped;
        continue;
      case ENOTSOCK:  // a socket was replaced by another kind of file since it was classified
        if (suppression == nullptr) return std::nullopt;
        continue;
      case EPIPE:
        if (suppression != nullptr) suppression->NoteBrokenPipe();
        return WriteResult::kDropped;
      case EOPNOTSUPP:
        if (method != WriteMethod::kNoSignalFlag) return WriteResult::kDropped;
        method = WriteMethod::kMaskSignal;
        return std::nullopt;
      case EBADF:
        return WriteResult::kDescriptorClosed;
      default:
        return WriteResult::kDropped;
    }
  }
  return WriteResult::kWritten;
}

WriteMethod AskTheKernel() noexcept {
  const CancellationDisabled no_cancellation;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return WriteMethod::kMaskSignal;
  char byte = 0;
  iovec one{&byte, 1};
  const bool taken = pwritev2(ends[1], &one, 1, -1, kNoSignalFlag) == 1;
  close(ends[0]);
  close(ends[1]);
  return taken ? WriteMethod::kNoSignalFlag : WriteMethod::kMaskSignal;
}

constexpr unsigned char kNotAsked = 0xff;
std::atomic<unsigned char> chosen_method{kNotAsked};

}  // namespace

WriteMethod ChosenWriteMethod() noexcept {
  const unsigned char known = chosen_method.load(std::memory_order_relaxed);
  if (known != kNotAsked) [[likely]]
    return static_cast<WriteMethod>(known);
  const WriteMethod method = AskTheKernel();
  chosen_method.store(static_cast<unsigned char>(method), std::memory_order_relaxed);
  return method;
}

DescriptorKind ClassifyDescriptor(int fd) noexcept {
  struct stat status {};
  if (fstat(fd, &status) != 0) return DescriptorKind::kClosed;
  if (S_ISFIFO(status.st_mode)) return DescriptorKind::kPipe;
  if (S_ISSOCK(status.st_mode)) return DescriptorKind::kSocket;
  return DescriptorKind::kQuiet;
}

WriteResult WriteWholeLine(int fd, DescriptorKind kind, WriteMethod& method, std::string_view line) noexcept {
  const CancellationDisabled no_cancellation;
  std::string_view rest = line;
  if (method == WriteMethod::kNoSignalFlag) {
    if (const auto result = WriteUntilDone(fd, kind, method, rest, nullptr)) return *result;
  }
  // Only a pipe written without the no-signal flag can raise SIGPIPE; the
  // suppression's system calls are spent on nothing else.
  if (kind == DescriptorKind::kQuiet) return *WriteUntilDone(fd, kind, method, rest, nullptr);
  if (kind == DescriptorKind::kSocket) {
    if (const auto result = WriteUntilDone(fd, kind, method, rest, nullptr)) return *result;
  }
  SigpipeSuppression suppression;
  return *WriteUntilDone(fd, DescriptorKind::kPipe, method, rest, &suppression);
}

}  // namespace stdlog::internal
