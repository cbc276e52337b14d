/*
 * Grows a ByteBuffer's storage by doubling from at least 256 bytes until capacity fits, then keeps
 * the contents by reallocating the heap block or copying them into a fresh one.
 */
#include "line_buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace stdlog::internal {

HeapBlock GrowHeapBlock(char* heap, const char* current, std::size_t size, std::size_t old_capacity,
                        std::size_t capacity) noexcept {
  // From old capacity 100 and capacity 1000, grown goes 256, 512, 1024.
  std::size_t grown = old_capacity < 256 ? 256 : old_capacity;
  while (grown < capacity) {
    if (grown > SIZE_MAX / 2) {
      grown = capacity;
      break;
    }
    grown *= 2;
  }
  if (heap != nullptr) {
    void* bigger = std::realloc(heap, grown);
    return {static_cast<char*>(bigger), grown};
  }
  auto* fresh = static_cast<char*>(std::malloc(grown));
  if (fresh != nullptr && size != 0) std::memcpy(fresh, current, size);
  return {fresh, grown};
}

}  // namespace stdlog::internal
