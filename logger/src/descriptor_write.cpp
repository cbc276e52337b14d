#include "descriptor_write.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <optional>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

// Tells pwritev2() to return EPIPE without raising SIGPIPE. Linux has it
// since 6.18; older kernels refuse the unknown flag without writing anything.
#ifndef RWF_NOSIGNAL
#define RWF_NOSIGNAL 0x00000100
#endif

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

// Whether this kernel takes RWF_NOSIGNAL, learnt from the first pipe write.
std::atomic<bool> no_signal_flag_refused{false};

// Writes to a pipe with the no-signal flag. Returns nothing when the kernel
// refuses the flag: the caller then falls back to masking the signal.
std::optional<ssize_t> WriteWithoutSignal(int fd, const char* data, std::size_t size) noexcept {
  if (no_signal_flag_refused.load(std::memory_order_relaxed)) return std::nullopt;
  iovec bytes{const_cast<char*>(data), size};
  const ssize_t written = pwritev2(fd, &bytes, 1, -1, RWF_NOSIGNAL);  // offset -1: like write()
  if (written < 0 && (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)) {
    no_signal_flag_refused.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  return written;
}

// Blocks until fd can take more bytes. False if fd cannot be polled at all.
bool WaitUntilWritable(int fd) noexcept {
  pollfd watch{fd, POLLOUT, 0};
  for (;;) {
    const int ready = poll(&watch, 1, -1);
    if (ready > 0) return (watch.revents & POLLNVAL) == 0;  // errors surface in the next write
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

DescriptorKind ClassifyDescriptor(int fd) noexcept {
  struct stat status {};
  if (fstat(fd, &status) != 0) return DescriptorKind::kPipe;
  if (S_ISFIFO(status.st_mode)) return DescriptorKind::kPipe;
  if (S_ISSOCK(status.st_mode)) return DescriptorKind::kSocket;
  return DescriptorKind::kQuiet;
}

bool FinishLine(int fd, DescriptorKind kind, std::string_view rest, SigpipeAvoidance avoidance) noexcept {
  // Set up only where a pipe's write may raise SIGPIPE: it costs two system
  // calls, which regular files, terminals and sockets never need.
  std::optional<SigpipeSuppression> suppression;
  const auto suppress_sigpipe = [&] {
    if (!suppression) suppression.emplace();
  };
  if (kind == DescriptorKind::kPipe && avoidance == SigpipeAvoidance::kMaskSignal) suppress_sigpipe();

  const char* next = rest.data();
  std::size_t left = rest.size();
  while (left > 0) {
    ssize_t written;
    if (kind == DescriptorKind::kSocket) {
      written = send(fd, next, left, MSG_NOSIGNAL);
    } else if (kind == DescriptorKind::kPipe && !suppression) {
      const std::optional<ssize_t> without_signal = WriteWithoutSignal(fd, next, left);
      if (!without_signal) {
        suppress_sigpipe();
        continue;
      }
      written = *without_signal;
    } else {
      written = write(fd, next, left);
    }

    if (written > 0) {
      next += written;
      left -= static_cast<std::size_t>(written);
      continue;
    }
    if (written == 0) return false;  // the descriptor takes nothing: nothing to wait for
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        if (!WaitUntilWritable(fd)) return false;
        continue;
      case ENOTSOCK:  // the descriptor was replaced since it was classified
        kind = DescriptorKind::kPipe;
        suppress_sigpipe();
        continue;
      case EPIPE:
        if (suppression) suppression->NoteBrokenPipe();
        return false;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace stdlog::internal
