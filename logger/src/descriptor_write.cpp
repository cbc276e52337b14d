// Every system call here goes through syscall(), which, unlike the C
// library's write(), poll() or close(), is no cancellation point: a thread
// cancelled while writing a line finishes or drops the line first and acts on
// the request at its next cancellation point outside the logger.
#include "descriptor_write.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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
      while (syscall(SYS_rt_sigtimedwait, &sigpipe_, nullptr, &no_wait, _NSIG / 8) < 0 && errno == EINTR) {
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
    const long ready = syscall(SYS_poll, &watch, 1, -1);
    if (ready > 0) return (watch.revents & POLLNVAL) == 0;  // errors surface in the next write
    if (ready < 0 && errno != EINTR) return false;
  }
}

// One write request for the bytes of pieces; what write() returns.
ssize_t WriteOnce(int fd, DescriptorKind kind, WriteMethod method, std::span<const iovec> pieces) noexcept {
  const auto count = static_cast<int>(pieces.size());
  if (method == WriteMethod::kNoSignalFlag)
    return syscall(SYS_pwritev2, fd, pieces.data(), count, -1L, 0L, kNoSignalFlag);
  if (kind == DescriptorKind::kSocket) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces.data());
    message.msg_iovlen = pieces.size();
    return syscall(SYS_sendmsg, fd, &message, MSG_NOSIGNAL);
  }
  return syscall(SYS_writev, fd, pieces.data(), count);
}

// Drops the first `written` bytes from pieces.
void Consume(std::span<iovec>& pieces, std::size_t written) noexcept {
  while (!pieces.empty() && written >= pieces.front().iov_len) {
    written -= pieces.front().iov_len;
    pieces = pieces.subspan(1);
  }
  if (written > 0) {
    pieces.front().iov_base = static_cast<char*>(pieces.front().iov_base) + written;
    pieces.front().iov_len -= written;
  }
}

WriteMethod AskTheKernel() noexcept {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return WriteMethod::kMaskSignal;
  char byte = 0;
  iovec one{&byte, 1};
  const bool taken = syscall(SYS_pwritev2, ends[1], &one, 1, -1L, 0L, kNoSignalFlag) == 1;
  syscall(SYS_close, ends[0]);
  syscall(SYS_close, ends[1]);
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

namespace {

// The retry loop: one write request after another until the line is out or
// the descriptor refuses it. With suppression set, a broken pipe's SIGPIPE
// is consumed. A descriptor that refuses the no-signal flag turns `method`
// into kMaskSignal; the caller then goes on with it.
// Nothing when a socket's write found another kind of file, or the method
// changed: the caller then goes on as for a pipe, or with the new method.
std::optional<WriteResult> WriteUntilDone(int fd, DescriptorKind kind, WriteMethod& method, std::span<iovec>& pieces,
                                          SigpipeSuppression* suppression) noexcept {
  while (!pieces.empty()) {
    const ssize_t written = WriteOnce(fd, kind, method, pieces);
    if (written > 0) {
      Consume(pieces, static_cast<std::size_t>(written));
      continue;
    }
    if (written == 0) return WriteResult::kDropped;  // the descriptor takes nothing: nothing to wait for
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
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

}  // namespace

WriteResult FinishLine(int fd, DescriptorKind kind, WriteMethod& method, std::span<iovec> pieces,
                       std::size_t done) noexcept {
  Consume(pieces, done);
  if (method == WriteMethod::kNoSignalFlag) {
    if (const auto result = WriteUntilDone(fd, kind, method, pieces, nullptr)) return *result;
  }
  // Only a pipe written without the no-signal flag can raise SIGPIPE; the
  // suppression's system calls are spent on nothing else.
  if (kind == DescriptorKind::kQuiet) return *WriteUntilDone(fd, kind, method, pieces, nullptr);
  if (kind == DescriptorKind::kSocket) {
    if (const auto result = WriteUntilDone(fd, kind, method, pieces, nullptr)) return *result;
  }
  SigpipeSuppression suppression;
  return *WriteUntilDone(fd, DescriptorKind::kPipe, method, pieces, &suppression);
}

}  // namespace stdlog::internal
