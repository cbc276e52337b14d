// The logger's reusable byte buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace stdlog::internal {

// Moves size bytes at current to a heap block of at least capacity bytes,
// reusing heap (which may be null) when there is one. Grows geometrically.
// Returns the new block and its capacity, or null with the old one intact.
struct HeapBlock {
  char* data;
  std::size_t capacity;
};
HeapBlock GrowHeapBlock(char* heap, const char* current, std::size_t size, std::size_t old_capacity,
                        std::size_t capacity) noexcept;

// A growable byte buffer that reports allocation failure instead of throwing,
// since the logger must never fail its caller. The first kInlineBytes live in
// the buffer itself, so short contents need no heap page of their own.
// Trivially destructible on purpose: the logger's state lives until the very
// end of the process (other static destructors may still log), so its memory
// is reclaimed by the process exit, never by a destructor.
template <std::size_t kInlineBytes>
class ByteBuffer {
 public:
  constexpr ByteBuffer() noexcept = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Makes room for at least `capacity` bytes in all, keeping the contents. A
  // buffer reused line after line stops allocating.
  [[nodiscard]] bool Reserve(std::size_t capacity) noexcept {
    if (capacity <= capacity_) return true;
    const HeapBlock grown = GrowHeapBlock(heap_, data(), size_, capacity_, capacity);
    if (grown.data == nullptr) return false;
    heap_ = grown.data;
    capacity_ = grown.capacity;
    return true;
  }

  // Replaces the contents with what write(start) writes from the start on,
  // within the room reserved; it returns the end of what it wrote.
  template <class Writer>
  void Rewrite(Writer write) noexcept {
    char* const start = data();
    size_ = static_cast<std::size_t>(write(start) - start);
  }

  std::string_view View() const noexcept { return {data(), size_}; }
  std::size_t size() const noexcept { return size_; }

  // Exchanges contents with other: how the prefix is replaced under the lock
  // and the old one freed after it.
  void Swap(ByteBuffer& other) noexcept requires(kInlineBytes == 0) {
    std::swap(heap_, other.heap_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  // Frees the heap block and returns to the inline bytes, emptied.
  void Release() noexcept {
    std::free(heap_);
    Abandon();
  }
  // Returns to the inline bytes without freeing the heap block: how a forked
  // child leaves a block that another thread of its parent may have moved.
  void Abandon() noexcept {
    heap_ = nullptr;
    size_ = 0;
    capacity_ = kInlineBytes;
  }
  // Releases a block grown past bound: one long line keeps no memory for good.
  void ShrinkIfAbove(std::size_t bound) noexcept {
    if (capacity_ > bound) [[unlikely]]
      Release();
  }

 private:
  char* data() noexcept { return heap_ != nullptr ? heap_ : inline_.data(); }
  const char* data() const noexcept { return heap_ != nullptr ? heap_ : inline_.data(); }

  // The bookkeeping first: with it, a short line's bytes share its cache line.
  char* heap_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = kInlineBytes;
  std::array<char, kInlineBytes> inline_{};
};

}  // namespace stdlog::internal
