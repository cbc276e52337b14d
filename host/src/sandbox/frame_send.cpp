#include "sandbox/frame_send.h"

#include <cerrno>

#include <sys/socket.h>
#include <sys/uio.h>

namespace sayhello::internal {

OutgoingFrame::OutgoingFrame(sandbox::FrameKind kind, std::string_view payload) noexcept : payload_(payload) {
  sandbox::EncodeFrameHeader(kind, payload.size(), header_);
}

bool OutgoingFrame::SendSome(int fd, int flags) noexcept {
  while (!done()) {
    // What is left of the header and of the payload.
    iovec pieces[2];
    std::size_t count = 0;
    if (sent_ < sizeof header_) pieces[count++] = {header_ + sent_, sizeof header_ - sent_};
    const std::size_t payload_sent = sent_ > sizeof header_ ? sent_ - sizeof header_ : 0;
    if (payload_sent < payload_.size()) {
      pieces[count++] = {const_cast<char*>(payload_.data()) + payload_sent, payload_.size() - payload_sent};
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    const ssize_t done_now = sendmsg(fd, &message, flags | MSG_NOSIGNAL);
    if (done_now < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent_ += static_cast<std::size_t>(done_now);
  }
  return true;
}

bool SendFrame(int fd, sandbox::FrameKind kind, std::string_view payload) noexcept {
  OutgoingFrame frame(kind, payload);
  return frame.SendSome(fd, 0);
}

}  // namespace sayhello::internal
