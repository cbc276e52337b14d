// The dynamic loader's cache, read by hand for sayhello-inspect, on arbitrary
// bytes: it must never read outside them, and every path it gives must be
// one of their strings.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "libraries/library_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> bytes(data, size);
  const sayhello::internal::LibraryCache cache = sayhello::internal::LibraryCache::Parse(bytes);
  for (const char* name : {"libc.so.6", "libfoo.so.1", ""}) {
    for (const std::string& path : cache.Find(name)) {
      if (memmem(data, size, path.c_str(), path.size() + 1) == nullptr) __builtin_trap();
    }
  }
  return 0;
}
