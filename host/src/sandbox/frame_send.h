// Sending frames (see sandbox_protocol.h): gathered from pieces, in messages
// of at most kLargestMessage bytes each. Only system calls, no allocation and
// no C++ runtime library: safe in a signal handler, in the sandbox auditor
// and in the supervisor.
#pragma once

#include <cstddef>
#include <string_view>

#include <sys/uio.h>

#include "sandbox/sandbox_protocol.h"

namespace sayhello::internal {

// The bytes of one or more frames on their way out.
class OutgoingFrames {
 public:
  // Appends a frame: its header, kept here, then payload, which must stay
  // valid until the frames are sent. Up to kMostFrames frames.
  void Add(sandbox::FrameKind kind, std::string_view payload) noexcept;
  // Appends a frame whose payload is prefix, then payload.
  void Add(sandbox::FrameKind kind, std::string_view prefix, std::string_view payload) noexcept;
  // Appends bytes that are frames already.
  void AddFrames(std::string_view frames) noexcept;

  // Sends what is left, each message with flags for sendmsg (MSG_NOSIGNAL is
  // added). Gives whether all is sent; false with errno set where sendmsg
  // failed (EAGAIN: the socket's time limit passed, or it takes no more
  // now). A message is sent whole or not at all.
  bool Send(int fd, int flags) noexcept;
  bool done() const noexcept { return next_ == count_; }

  static constexpr std::size_t kMostFrames = 3;
  // Frames of up to this many bytes in all are sent as one piece.
  static constexpr std::size_t kSmallMessage = 1024;

 private:
  void AddPiece(const void* data, std::size_t size) noexcept;

  unsigned char headers_[kMostFrames][sandbox::kFrameHeaderSize];
  std::size_t frames_ = 0;
  iovec pieces_[3 * kMostFrames];
  std::size_t count_ = 0;
  std::size_t next_ = 0;         // the first piece not wholly sent
  std::size_t next_offset_ = 0;  // the bytes of it sent
};

// Sends one frame on a blocking socket; false where the peer went.
bool SendFrame(int fd, sandbox::FrameKind kind, std::string_view payload) noexcept;

}  // namespace sayhello::internal
