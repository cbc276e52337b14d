// Writing one whole line to a file descriptor, whatever the descriptor does.
#pragma once

#include <string_view>

#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace stdlog::internal {

// What the logger knows of a descriptor sink, learnt when the sink is set (or,
// for the default standard error, when the logger first needs it).
enum class DescriptorKind : unsigned char {
  kUnchecked,  // not looked at yet
  kClosed,     // was not open when looked at, or a write found it closed: lines are dropped
  kQuiet,      // regular file, terminal, device: cannot raise SIGPIPE
  kPipe,       // raises SIGPIPE when its reader is gone
  kSocket,     // can be told not to raise SIGPIPE
};

// Looks at what fd refers to now.
DescriptorKind ClassifyDescriptor(int fd) noexcept;

// How a write is kept from raising SIGPIPE. Chosen once per process by
// ChosenWriteMethod(); both can be asked for by name, which is how each is tested.
enum class WriteMethod : unsigned char {
  kNoSignalFlag,  // every write carries RWF_NOSIGNAL: the kernel answers EPIPE and raises nothing
  kMaskSignal,    // kernels without that flag: SIGPIPE is blocked in the thread around a pipe's write
};

// RWF_NOSIGNAL where this kernel takes it, else kMaskSignal. The first call
// asks the kernel once, with a write to a pipe of its own; later calls read
// the answer.
WriteMethod ChosenWriteMethod() noexcept;

enum class WriteResult : unsigned char {
  kWritten,
  kDropped,          // the descriptor refused the rest of the line
  kDescriptorClosed  // the descriptor is not open: no later line may go to its number
};

// RWF_NOSIGNAL (which headers before Linux 6.18 lack): tells pwritev2() to
// answer EPIPE without raising SIGPIPE, for any kind of descriptor. Kernels
// that predate it refuse the unknown flag without writing anything.
inline constexpr int kNoSignalFlag = 0x00000100;

// Writes line to fd, finishing it after a signal or a short write and
// waiting while a non-blocking descriptor is full. Any other failure drops the
// rest of the line. Never lets SIGPIPE through and changes no signal
// disposition. errno is left changed. Runs with cancellation disabled.
//
// A descriptor that refuses the no-signal flag (a device whose driver takes
// only plain writes, such as /proc/PID/comm or /dev/vcs) gets the line in
// plain writes, as kMaskSignal writes it, and `method` is set to kMaskSignal
// for the caller to keep for this sink.
WriteResult WriteWholeLine(int fd, DescriptorKind kind, WriteMethod& method, std::string_view line) noexcept;

// The same, with the common case inline: one write request with the no-signal
// flag that takes the whole line. A direct system call, as the C library's
// pwritev2() is a cancellation point: disabling cancellation around it costs
// two calls per line, a few percent of a line by sayhello-bench where system
// calls are cheap. Any other outcome goes to WriteWholeLine, whose first
// request meets the same failure again and reads it, or writes the rest.
inline WriteResult WriteLine(int fd, DescriptorKind kind, WriteMethod& method, std::string_view line) noexcept {
  if (method != WriteMethod::kNoSignalFlag) return WriteWholeLine(fd, kind, method, line);
  const iovec whole{const_cast<char*>(line.data()), line.size()};
  // pwritev2(fd, &whole, 1, offset -1 (the file position, as write() uses), flags)
  const long written = syscall(SYS_pwritev2, long{fd}, &whole, 1L, -1L, 0L, long{kNoSignalFlag});
  if (written == static_cast<long>(line.size())) [[likely]]
    return WriteResult::kWritten;
  return WriteWholeLine(fd, kind, method, line.substr(written > 0 ? static_cast<std::size_t>(written) : 0));
}

}  // namespace stdlog::internal
