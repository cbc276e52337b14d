#include "sandbox/frame_channel.h"

#include <algorithm>

namespace sayhello::internal {

namespace {

constexpr std::size_t kLeastRoom = std::size_t{64} << 10;

}  // namespace

std::span<char> FrameReader::Room() {
  if (begin_ == end_) begin_ = end_ = 0;
  // What the current frame still needs, bounded by what has come of it so
  // far: the buffer at most doubles for a frame that has not shown its bytes.
  std::size_t wanted = kLeastRoom;
  if (const auto announced = AnnouncedSize()) {
    const std::uint64_t whole = sandbox::kFrameHeaderSize + *announced;
    const std::uint64_t missing = whole - std::min<std::uint64_t>(whole, Waiting());
    wanted = std::max(wanted, static_cast<std::size_t>(std::min<std::uint64_t>(missing, Waiting())));
  }
  if (bytes_.size() - end_ < wanted) {
    // Move what waits to the front first, then grow if that is not enough.
    bytes_.erase(0, begin_);
    end_ -= begin_;
    begin_ = 0;
    if (bytes_.size() - end_ < wanted) bytes_.resize(end_ + wanted);
  }
  return {bytes_.data() + end_, bytes_.size() - end_};
}

std::optional<std::uint64_t> FrameReader::AnnouncedSize() const noexcept {
  if (Waiting() < sandbox::kFrameHeaderSize) return std::nullopt;
  return sandbox::DecodeFrameSize(reinterpret_cast<const unsigned char*>(bytes_.data() + begin_));
}

std::optional<sandbox::FrameKind> FrameReader::PendingKind() const noexcept {
  if (Waiting() == 0) return std::nullopt;
  return static_cast<sandbox::FrameKind>(bytes_[begin_]);
}

std::optional<Frame> FrameReader::Next() noexcept {
  const auto announced = AnnouncedSize();
  if (!announced || Waiting() - sandbox::kFrameHeaderSize < *announced) return std::nullopt;
  const auto kind = static_cast<sandbox::FrameKind>(bytes_[begin_]);
  const std::string_view payload(bytes_.data() + begin_ + sandbox::kFrameHeaderSize,
                                 static_cast<std::size_t>(*announced));
  begin_ += sandbox::kFrameHeaderSize + payload.size();
  return Frame{kind, payload};
}

}  // namespace sayhello::internal
