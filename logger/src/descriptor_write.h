// Writing one whole line to a file descriptor, whatever the descriptor does.
#pragma once

#include <string_view>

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

// Writes all of line to fd as one write request, finishing it after a signal
// or a short write, and waiting while a non-blocking descriptor is full.
// Any other failure drops the rest of the line and returns false. Never lets
// SIGPIPE through and changes no signal disposition; errno is left changed.
bool WriteWholeLine(int fd, DescriptorKind kind, std::string_view line,
                    SigpipeAvoidance avoidance = SigpipeAvoidance::kBest) noexcept;

}  // namespace stdlog::internal
