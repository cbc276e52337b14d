// Writing one whole line to a file descriptor, whatever the descriptor does.
#pragma once

#include <string_view>

#include <unistd.h>

namespace stdlog::internal {

// What a descriptor can do to a writer beyond failing: a pipe raises SIGPIPE
// when its reader is gone, a socket can be told not to.
enum class DescriptorKind : unsigned char {
  kUnclassified,  // not looked at yet
  kQuiet,         // regular file, terminal, device: cannot raise SIGPIPE
  kPipe,
  kSocket,
};

// Looks at what fd refers to. A descriptor that cannot be examined counts as
// a pipe, the kind whose write is guarded most.
DescriptorKind ClassifyDescriptor(int fd) noexcept;

// How a write to a pipe is kept from raising SIGPIPE.
enum class SigpipeAvoidance : unsigned char {
  kBest,        // the write's own no-signal flag where the kernel has it, else kMaskSignal
  kMaskSignal,  // block SIGPIPE in the thread around the write, consume the one it raised
};

// The write loop behind WriteWholeLine: writes all of rest to fd.
bool FinishLine(int fd, DescriptorKind kind, std::string_view rest, SigpipeAvoidance avoidance) noexcept;

// Writes all of line to fd as one write request, finishing it after a signal
// or a short write, and waiting while a non-blocking descriptor is full.
// Any other failure drops the rest of the line and returns false. Never lets
// SIGPIPE through and changes no signal disposition; errno is left changed.
inline bool WriteWholeLine(int fd, DescriptorKind kind, std::string_view line,
                           SigpipeAvoidance avoidance = SigpipeAvoidance::kBest) noexcept {
  // A descriptor that cannot raise SIGPIPE nearly always takes the whole line
  // in one write. Inline, that costs the caller no further call level after
  // the system call, which kernels that refill the return stack on every exit
  // make dear; the loop is needed only for what is left.
  if (kind == DescriptorKind::kQuiet) {
    const ssize_t written = write(fd, line.data(), line.size());
    if (written == static_cast<ssize_t>(line.size())) return true;
    if (written > 0) line.remove_prefix(static_cast<std::size_t>(written));
  }
  return FinishLine(fd, kind, line, avoidance);
}

}  // namespace stdlog::internal
