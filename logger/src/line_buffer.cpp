#include "line_buffer.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace stdlog::internal {

bool ByteBuffer::Reserve(std::size_t capacity) noexcept {
  if (capacity <= capacity_) return true;
  std::size_t grown = capacity_ < 256 ? 256 : capacity_;
  while (grown < capacity) {
    if (grown > SIZE_MAX / 2) {
      grown = capacity;
      break;
    }
    grown *= 2;
  }
  void* bigger = std::realloc(data_, grown);
  if (bigger == nullptr) return false;
  data_ = static_cast<char*>(bigger);
  capacity_ = grown;
  return true;
}

void ByteBuffer::Append(std::string_view bytes) noexcept {
  if (bytes.empty()) return;  // memcpy from a null view is undefined
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void ByteBuffer::Swap(ByteBuffer& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
}

void ByteBuffer::Release() noexcept {
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

}  // namespace stdlog::internal
