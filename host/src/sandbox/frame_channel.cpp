#include "sandbox/frame_channel.h"

#include <algorithm>
#include <cstring>

namespace sayhello::internal {

std::span<char> FrameReader::Room() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    // A buffer grown for a large frame goes once that frame is taken.
    if (capacity_ > 2 * sandbox::kLargestMessage) {
      bytes_.reset();
      capacity_ = 0;
    }
  }
  // What the current frame still needs, bounded by what has come of it so
  // far: the buffer at most doubles for a frame that has not shown its bytes.
  std::size_t wanted = sandbox::kLargestMessage;
  if (const auto announced = AnnouncedSize()) {
    const std::uint64_t whole = sandbox::kFrameHeaderSize + *announced;
    const std::uint64_t missing = whole - std::min<std::uint64_t>(whole, Waiting());
    wanted = std::max(wanted, static_cast<std::size_t>(std::min<std::uint64_t>(missing, Waiting())));
  }
  if (capacity_ - end_ < wanted) {
    // Move what waits to the front first, then grow if that is not enough.
    // Default-initialised: the pages are touched only as messages arrive.
    if (begin_ != 0) {
      std::memmove(bytes_.get(), bytes_.get() + begin_, Waiting());
      end_ -= begin_;
      begin_ = 0;
    }
    if (capacity_ - end_ < wanted) {
      const std::size_t capacity = end_ + wanted;
      std::unique_ptr<char[]> grown(new char[capacity]);
      if (end_ != 0) std::memcpy(grown.get(), bytes_.get(), end_);
      bytes_ = std::move(grown);
      capacity_ = capacity;
    }
  }
  return {bytes_.get() + end_, capacity_ - end_};
}

std::optional<std::uint64_t> FrameReader::AnnouncedSize() const noexcept {
  if (Waiting() < sandbox::kFrameHeaderSize) return std::nullopt;
  return sandbox::DecodeFrameSize(reinterpret_cast<const unsigned char*>(bytes_.get() + begin_));
}

std::optional<sandbox::FrameKind> FrameReader::PendingKind() const noexcept {
  if (Waiting() == 0) return std::nullopt;
  return static_cast<sandbox::FrameKind>(bytes_[begin_]);
}

std::optional<Frame> TakeFrame(std::string_view& bytes) noexcept {
  if (bytes.size() < sandbox::kFrameHeaderSize) return std::nullopt;
  const std::uint64_t size = sandbox::DecodeFrameSize(reinterpret_cast<const unsigned char*>(bytes.data()));
  if (bytes.size() - sandbox::kFrameHeaderSize < size) return std::nullopt;
  const Frame frame{static_cast<sandbox::FrameKind>(bytes[0]),
                    bytes.substr(sandbox::kFrameHeaderSize, static_cast<std::size_t>(size))};
  bytes.remove_prefix(sandbox::kFrameHeaderSize + frame.payload.size());
  return frame;
}

std::optional<Frame> FrameReader::Next() noexcept {
  std::string_view waiting(bytes_.get() + begin_, Waiting());
  const auto frame = TakeFrame(waiting);
  if (frame) begin_ = end_ - waiting.size();
  return frame;
}

}  // namespace sayhello::internal
