// Writing one whole line to a file descriptor, whatever the descriptor does.
#pragma once

#include <cstddef>
#include <span>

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

// Tells pwritev2() to answer EPIPE without raising SIGPIPE, for any kind of
// descriptor. Kernels that predate it refuse the unknown flag without writing
// anything.
#ifdef RWF_NOSIGNAL
inline constexpr int kNoSignalFlag = RWF_NOSIGNAL;
#else
inline constexpr int kNoSignalFlag = 0x00000100;
#endif

// The one-write step, for the common case: with the no-signal flag, one write
// request for all of pieces. Returns how many bytes it wrote: 0 on failure,
// and 0 without trying for kMaskSignal. It is the system call instruction
// itself, inline: a line that goes out whole costs no call beyond the
// kernel's, and no C library wrapper, so no cancellation point either. errno
// is not set; the retry loop meets the same failure again and reads it.
inline std::size_t WriteAtOnce(int fd, WriteMethod method, std::span<const iovec> pieces) noexcept {
  if (method != WriteMethod::kNoSignalFlag) return 0;
  // pwritev2(fd, pieces, count, offset -1 (the file position, as write()
  // uses), high offset word 0, flags), by the x86-64 system call convention.
  long result = SYS_pwritev2;
  register long offset asm("r10") = -1;
  register long offset_high asm("r8") = 0;
  register long flags asm("r9") = kNoSignalFlag;
  asm volatile("syscall"
               : "+a"(result)
               : "D"(static_cast<long>(fd)), "S"(pieces.data()), "d"(static_cast<long>(pieces.size())), "r"(offset),
                 "r"(offset_high), "r"(flags)
               : "rcx", "r11", "memory");
  return result > 0 ? static_cast<std::size_t>(result) : 0;
}

// The retry loop: writes the rest of pieces, after the first `done` bytes, to
// fd, finishing the line after a signal or a short write and waiting while a
// non-blocking descriptor is full. Any other failure drops the rest of the
// line. Never lets SIGPIPE through and changes no signal disposition.
// Contains no cancellation point. errno is left changed.
//
// A descriptor that refuses the no-signal flag (a device whose driver takes
// only plain writes, such as /proc/PID/comm or /dev/vcs) gets the rest of the
// line in plain writes, as kMaskSignal writes it, and `method` is set to
// kMaskSignal for the caller to keep for this sink.
WriteResult FinishLine(int fd, DescriptorKind kind, WriteMethod& method, std::span<iovec> pieces,
                       std::size_t done) noexcept;

}  // namespace stdlog::internal
