// Sending frames on the sandbox channel, a Unix stream socket (see
// sandbox_protocol.h), in one request where the socket takes it. Only system
// calls, no allocation and no C++ runtime library: safe in a signal handler,
// and in the sandbox auditor.
#pragma once

#include <cstddef>
#include <string_view>

#include "sandbox/sandbox_protocol.h"

namespace sayhello::internal {

// One frame on its way out.
class OutgoingFrame {
 public:
  OutgoingFrame(sandbox::FrameKind kind, std::string_view payload) noexcept;

  // Sends what is left of the frame, as much as fd takes, with flags for
  // sendmsg (MSG_NOSIGNAL is added). Gives whether it is all sent; false with
  // errno set where sendmsg failed (EAGAIN: try again once fd takes more).
  bool SendSome(int fd, int flags) noexcept;
  bool done() const noexcept { return sent_ == sizeof header_ + payload_.size(); }

 private:
  unsigned char header_[sandbox::kFrameHeaderSize];
  std::string_view payload_;
  std::size_t sent_ = 0;
};

// Sends a whole frame on a blocking socket; false where the peer went.
bool SendFrame(int fd, sandbox::FrameKind kind, std::string_view payload) noexcept;

}  // namespace sayhello::internal
