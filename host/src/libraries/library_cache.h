// The dynamic loader's cache of where libraries lie (/etc/ld.so.cache, which
// ldconfig writes), read as the dynamic loader reads it for x86-64. No library
// reads this file: its layout is glibc's own, so it is parsed here, with every
// count and offset in it checked against the file's size, since a damaged or
// hostile file must give a wrong answer at worst, never a fault.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sayhello::internal {

class LibraryCache {
 public:
  LibraryCache() = default;  // knows no library

  // The cache at path; one that knows no library where the file cannot be
  // read or is in no format the dynamic loader reads, as the dynamic loader
  // then looks in its default folders alone.
  static LibraryCache Read(const std::string& path = "/etc/ld.so.cache");
  // The cache in bytes, the whole of such a file.
  static LibraryCache Parse(std::span<const unsigned char> bytes);

  // The paths the cache gives for a library needed by name, in the cache's
  // order; only entries for 64-bit x86-64 libraries count.
  std::vector<std::string> Find(std::string_view name) const;
  std::size_t size() const { return paths_.size(); }

 private:
  std::multimap<std::string, std::string, std::less<>> paths_;  // by name
};

}  // namespace sayhello::internal
