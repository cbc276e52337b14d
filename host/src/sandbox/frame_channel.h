// Frames received (see sandbox_protocol.h): whole frames taken out of the
// messages received, however the frames lie in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "sandbox/sandbox_protocol.h"

namespace sayhello::internal {

struct Frame {
  sandbox::FrameKind kind;
  std::string_view payload;
};

// Takes the first frame off bytes, where they begin with a whole one.
std::optional<Frame> TakeFrame(std::string_view& bytes) noexcept;

// The bytes received on a socket, and the frames among them.
class FrameReader {
 public:
  // Where to put the next message received: room for the largest message at
  // least, and for the rest of a large frame, growing with what has arrived
  // of it, so that a frame announced larger than it is does not reserve its
  // size. Memory not yet received into is never written, so a reader costs
  // the pages its messages reach.
  std::span<char> Room();
  // Records that `bytes` were put at the start of Room().
  void Received(std::size_t bytes) noexcept { end_ += bytes; }

  // The next whole frame received, if there is one. Its payload stays valid
  // until the next call of Room().
  std::optional<Frame> Next() noexcept;

  // The size the frame being received says it has, once its header is here.
  std::optional<std::uint64_t> AnnouncedSize() const noexcept;
  // The kind of the frame being received, once its first byte is here.
  std::optional<sandbox::FrameKind> PendingKind() const noexcept;
  // Whether bytes of a frame not yet whole are waiting.
  bool Partial() const noexcept { return end_ > begin_; }

 private:
  std::size_t Waiting() const noexcept { return end_ - begin_; }

  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // the first byte not yet taken
  std::size_t end_ = 0;    // past the last byte received
};

}  // namespace sayhello::internal
