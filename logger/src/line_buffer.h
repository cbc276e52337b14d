// The logger's reusable byte buffers.
#pragma once

#include <cstddef>
#include <string_view>

namespace stdlog::internal {

// A growable byte buffer that reports allocation failure instead of throwing,
// since the logger must never fail its caller. It is trivially destructible on
// purpose: the logger's state lives until the very end of the process (other
// static destructors may still log), so its memory is reclaimed by the process
// exit, never by a destructor.
class ByteBuffer {
 public:
  constexpr ByteBuffer() noexcept = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Makes room for at least `capacity` bytes in all, keeping the contents.
  // Grows geometrically, so a buffer reused line after line stops allocating.
  [[nodiscard]] bool Reserve(std::size_t capacity) noexcept;

  void Clear() noexcept { size_ = 0; }
  // Callers reserve first; appending never allocates.
  void Append(std::string_view bytes) noexcept;
  void Append(char byte) noexcept { data_[size_++] = byte; }
  // Writable space of at least `count` reserved bytes; Commit makes them part of the contents.
  char* Tail() noexcept { return data_ + size_; }
  void Commit(std::size_t count) noexcept { size_ += count; }

  std::string_view View() const noexcept { return {data_, size_}; }
  std::size_t size() const noexcept { return size_; }

  // Exchanges contents with other (used to replace the prefix under the lock
  // and release the old bytes after it).
  void Swap(ByteBuffer& other) noexcept;
  void Release() noexcept;

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace stdlog::internal
