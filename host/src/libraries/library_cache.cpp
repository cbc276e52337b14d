#include "libraries/library_cache.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

namespace sayhello::internal {
namespace {

using Bytes = std::span<const unsigned char>;

// glibc 2.2's format, alone or after the table of the format before it,
// which nothing reads any more. All numbers are in the machine's byte order.
constexpr std::string_view kOldMagic = "ld.so-1.7.0";
constexpr std::uint64_t kOldHeaderBytes = 16;  // the magic, padding, the entry count
constexpr std::uint64_t kOldEntryBytes = 12;   // flags, name, path
constexpr std::string_view kMagic = "glibc-ld.so.cache1.1";
// The magic, the entry count, the string table's size, flags (the byte
// order in the low two bits), the extensions' offset and room for more.
constexpr std::uint64_t kHeaderBytes = 48;
constexpr std::uint64_t kCountAt = 20;
constexpr std::uint64_t kFlagsAt = 28;
// Flags, the offsets of the name and of the path, the OS version, hardware
// capabilities.
constexpr std::uint64_t kEntryBytes = 24;
// Byte order: unset (an old ldconfig) or little endian, as here.
constexpr unsigned kByteOrderMask = 3;
constexpr unsigned kLittleEndian = 2;
// An ELF library for glibc (3), for 64-bit x86-64 (0x300): the one kind the
// dynamic loader takes here.
constexpr std::uint32_t kX8664Library = 0x0303;

// Caches hold a few thousand entries at most; a larger file is no cache.
constexpr std::uint64_t kMaxCacheBytes = std::uint64_t{64} * 1024 * 1024;

std::uint32_t Word(Bytes bytes, std::uint64_t at) {
  std::uint32_t word;
  std::memcpy(&word, bytes.data() + at, sizeof word);
  return word;
}

// The string at offset in table, which must end within it.
std::optional<std::string_view> StringAt(Bytes table, std::uint32_t offset) {
  if (offset >= table.size()) return std::nullopt;
  const auto* start = reinterpret_cast<const char*>(table.data() + offset);
  const void* end = std::memchr(start, '\0', table.size() - offset);
  if (end == nullptr) return std::nullopt;
  return std::string_view(start, static_cast<std::size_t>(static_cast<const char*>(end) - start));
}

bool StartsWith(Bytes bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

}  // namespace

LibraryCache LibraryCache::Read(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);  // of a regular file alone
  if (error || size > kMaxCacheBytes) return {};
  std::vector<unsigned char> bytes(size);
  std::ifstream file(path, std::ios::binary);
  if (!file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) return {};
  return Parse(bytes);
}

LibraryCache LibraryCache::Parse(Bytes bytes) {
  // Where the table of glibc 2.2's format starts: at the file's start, or
  // after the older table, 8-aligned. Its strings' offsets count from there.
  std::uint64_t start = 0;
  if (StartsWith(bytes, kOldMagic)) {
    if (bytes.size() < kOldHeaderBytes) return {};
    const std::uint64_t old_end = kOldHeaderBytes + std::uint64_t{Word(bytes, 12)} * kOldEntryBytes;
    start = (old_end + 7) & ~std::uint64_t{7};
  }
  if (start > bytes.size()) return {};
  const Bytes table = bytes.subspan(start);
  if (table.size() < kHeaderBytes || !StartsWith(table, kMagic)) return {};
  const unsigned byte_order = table[kFlagsAt] & kByteOrderMask;
  if (byte_order != 0 && byte_order != kLittleEndian) return {};
  const std::uint64_t count = Word(table, kCountAt);
  if (count > (table.size() - kHeaderBytes) / kEntryBytes) return {};

  LibraryCache cache;
  for (std::uint64_t i = 0; i < count; ++i) {
    const Bytes entry = table.subspan(kHeaderBytes + i * kEntryBytes, kEntryBytes);
    if (Word(entry, 0) != kX8664Library) continue;
    const auto name = StringAt(table, Word(entry, 4));
    const auto path = StringAt(table, Word(entry, 8));
    if (name && path) cache.paths_.emplace(*name, *path);
  }
  return cache;
}

std::vector<std::string> LibraryCache::Find(std::string_view name) const {
  std::vector<std::string> found;
  const auto [first, last] = paths_.equal_range(name);
  for (auto at = first; at != last; ++at) found.push_back(at->second);
  return found;
}

}  // namespace sayhello::internal
