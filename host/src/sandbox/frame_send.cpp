/*
 * Builds one or more frames as a list of pieces, each frame's header kept in the object and every
 * other piece pointing at the caller's bytes, then sends them on a socket. Add and AddFrames only
 * append pieces; Send either gathers a small, untouched batch into one send(2) call or sends
 * sendmsg(2) messages of at most kLargestMessage bytes. After each message it moves next_ and
 * next_offset_ past what was taken, so a Send after EAGAIN resumes where the last one stopped.
 * SendFrame is the one-frame form on a blocking socket.
 */
#include "sandbox/frame_send.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>

namespace sayhello::internal {

void OutgoingFrames::AddPiece(const void* data, std::size_t size) noexcept {
  // Empty pieces are skipped, so a frame without payload adds only its header, and no frame adds
  // more than three pieces: hence pieces_ holds 3 * kMostFrames.
  if (size != 0) pieces_[count_++] = {const_cast<void*>(data), size};
}

void OutgoingFrames::Add(sandbox::FrameKind kind, std::string_view prefix, std::string_view payload) noexcept {
  unsigned char* header = headers_[frames_++];
  // The header announces prefix and payload together: a 4-byte prefix and a 10-byte payload give
  // 14, which the peer reads as one payload.
  sandbox::EncodeFrameHeader(kind, prefix.size() + payload.size(), header);
  AddPiece(header, sandbox::kFrameHeaderSize);
  AddPiece(prefix.data(), prefix.size());
  AddPiece(payload.data(), payload.size());
}

void OutgoingFrames::Add(sandbox::FrameKind kind, std::string_view payload) noexcept { Add(kind, {}, payload); }

void OutgoingFrames::AddFrames(std::string_view frames) noexcept { AddPiece(frames.data(), frames.size()); }

bool OutgoingFrames::Send(int fd, int flags) noexcept {
  // A small message goes gathered into one piece, by send(2), which costs
  // the kernel less than sendmsg(2)'s list of pieces. (Never an empty one,
  // which the peer would take for the end.)
  if (count_ != 0 && next_ == 0 && next_offset_ == 0) {
    // The whole batch counts: a header and a 200-byte payload come to kFrameHeaderSize + 200
    // bytes, gathered while that is at most kSmallMessage.
    std::size_t size = 0;
    for (std::size_t i = 0; i < count_; ++i) size += pieces_[i].iov_len;
    char gathered[kSmallMessage];
    if (size <= sizeof gathered) {
      // A single piece is sent from where it lies, without a copy.
      const char* bytes = count_ == 1 ? static_cast<const char*>(pieces_[0].iov_base) : gathered;
      if (count_ > 1) {
        std::size_t at = 0;
        for (std::size_t i = 0; i < count_; ++i) {
          std::memcpy(gathered + at, pieces_[i].iov_base, pieces_[i].iov_len);
          at += pieces_[i].iov_len;
        }
      }
      // On success the batch is done as a whole; on any failure but EINTR next_ stays 0, so a
      // later Send starts the batch over.
      while (send(fd, bytes, size, flags | MSG_NOSIGNAL) < 0) {
        if (errno != EINTR) return false;
      }
      next_ = count_;
      return true;
    }
  }
  while (!done()) {
    // The next message: what is left, up to the largest message.
    iovec message_pieces[3 * kMostFrames];
    std::size_t count = 0;
    std::size_t size = 0;
    // The last piece taken may be cut: a piece 100 bytes longer than kLargestMessage fills one
    // message, and the next message takes its last 100 bytes.
    for (std::size_t i = next_; i < count_ && size < sandbox::kLargestMessage; ++i) {
      const std::size_t skip = i == next_ ? next_offset_ : 0;
      const std::size_t take = std::min(pieces_[i].iov_len - skip, sandbox::kLargestMessage - size);
      message_pieces[count++] = {static_cast<char*>(pieces_[i].iov_base) + skip, take};
      size += take;
    }
    msghdr message{};
    message.msg_iov = message_pieces;
    message.msg_iovlen = count;
    // A failed message moves nothing forward, so the next call builds the same message again.
    if (sendmsg(fd, &message, flags | MSG_NOSIGNAL) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Past what this message took.
    for (std::size_t left = size; left != 0;) {
      // Whole pieces are passed and next_ advanced; a piece the message ended inside keeps next_
      // and records how far it got in next_offset_.
      const std::size_t rest = pieces_[next_].iov_len - next_offset_;
      if (left < rest) {
        next_offset_ += left;
        break;
      }
      left -= rest;
      ++next_;
      next_offset_ = 0;
    }
  }
  return true;
}

bool SendFrame(int fd, sandbox::FrameKind kind, std::string_view payload) noexcept {
  // Flags 0: a blocking socket waits until each message is taken.
  OutgoingFrames frame;
  frame.Add(kind, payload);
  return frame.Send(fd, 0);
}

}  // namespace sayhello::internal
