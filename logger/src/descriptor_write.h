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

// Writes all of line to fd as one write request, finishing it after a signal
// or a short write, and waiting while a non-blocking descriptor is full.
// Any other failure drops the rest of the line and returns false. Never raises
// SIGPIPE and changes no signal disposition; errno is left changed.
bool WriteWholeLine(int fd, DescriptorKind kind, std::string_view line) noexcept;

}  // namespace stdlog::internal
