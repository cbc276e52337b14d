// Frames received on the sandbox channel, a Unix stream socket (see
// sandbox_protocol.h): whole frames taken out of the bytes received, however
// they arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sandbox/sandbox_protocol.h"

namespace sayhello::internal {

struct Frame {
  sandbox::FrameKind kind;
  std::string_view payload;
};

// The bytes received on a channel, and the frames among them.
class FrameReader {
 public:
  // Where to put the next bytes received: room for at least 64 KiB, and for
  // the rest of a large frame, growing with what has arrived of it, so that a
  // frame announced larger than it is does not reserve its size.
  std::span<char> Room();
  // Records that `bytes` were put at the start of Room().
  void Received(std::size_t bytes) noexcept { end_ += bytes; }

  // The next whole frame received, if there is one. Its payload stays valid
  // until the next call of Room() or Next().
  std::optional<Frame> Next() noexcept;

  // The size the frame being received says it has, once its header is here.
  std::optional<std::uint64_t> AnnouncedSize() const noexcept;
  // The kind of the frame being received, once its first byte is here.
  std::optional<sandbox::FrameKind> PendingKind() const noexcept;
  // Whether bytes of a frame not yet whole are waiting.
  bool Partial() const noexcept { return end_ > begin_; }

 private:
  std::size_t Waiting() const noexcept { return end_ - begin_; }

  std::string bytes_;
  std::size_t begin_ = 0;  // the first byte not yet taken
  std::size_t end_ = 0;    // past the last byte received
};

}  // namespace sayhello::internal
