// A module file as the checks read it: plain reads of an open descriptor,
// each checked against the file's size, and the map from the addresses the
// dynamic loader will use to the file bytes it will find there. The file is
// never mapped, so a file cut short while being checked gives an error rather
// than a fault.
#pragma once

#include <sayhello/result.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <elf.h>

namespace sayhello::internal {

using Check = Result<void>;

inline Check Passed() { return Check::Success(); }
inline std::string DamageText(const std::string& what) { return "damaged or truncated ELF file (" + what + ")"; }
inline Check Damaged(const std::string& what) { return Check::Failure(DamageText(what)); }

// "0x1f40", for messages that name an address or offset.
std::string Hex(std::uint64_t value);

class FileReader {
 public:
  // The first kHeadBytes of the file are read once and served from memory:
  // they hold every table a small module's loading reads.
  static constexpr std::size_t kHeadBytes = std::size_t{16} * 1024;

  FileReader(int fd, std::uint64_t size);

  std::uint64_t size() const { return size_; }
  bool Contains(std::uint64_t offset, std::uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }

  // The first failure to read the head, if any; checked before other reads.
  const Check& head_status() const { return head_status_; }

  // Fills out with length bytes at offset, which the caller has checked lie
  // in the file; fails with the cause when the file no longer holds them.
  Check Read(std::uint64_t offset, void* out, std::size_t length) const;

 private:
  int fd_;
  std::uint64_t size_;
  std::vector<unsigned char> head_;
  Check head_status_ = Passed();
};

// The loadable segments: the addresses that loading maps from the file.
class LoadedImage {
 public:
  void Add(const Elf64_Phdr& load) { loads_.push_back(load); }
  std::size_t load_count() const { return loads_.size(); }

  // The file offset of [address, address + length) if it lies within one
  // segment's file bytes; UINT64_MAX otherwise.
  std::uint64_t FileOffset(std::uint64_t address, std::uint64_t length) const;
  // How many of one segment's file bytes lie from address on; 0 if none.
  std::uint64_t FileBytesFrom(std::uint64_t address) const;
  bool CoversFileBytes(std::uint64_t address, std::uint64_t length) const {
    return FileOffset(address, length) != UINT64_MAX;
  }
  // True if [address, address + length) lies within one segment's memory;
  // one that is writable, or executable, for the others.
  bool CoversMemory(std::uint64_t address, std::uint64_t length) const { return Covers(0, address, length); }
  bool CoversWritable(std::uint64_t address, std::uint64_t length) const { return Covers(PF_W, address, length); }
  bool CoversCode(std::uint64_t address, std::uint64_t length) const { return Covers(PF_X, address, length); }

 private:
  bool Covers(std::uint32_t flags, std::uint64_t address, std::uint64_t length) const;

  std::vector<Elf64_Phdr> loads_;
};

// Reads count entries of type T at an address of the image, in batches, and
// hands each to visit(index, entry); stops at the first failure visit returns.
template <class T, class Visit>
Check ForEachEntry(const FileReader& file, std::uint64_t offset, std::uint64_t count, Visit&& visit) {
  constexpr std::uint64_t kBatch = 128;
  T batch[kBatch];
  for (std::uint64_t first = 0; first < count; first += kBatch) {
    const std::uint64_t n = count - first < kBatch ? count - first : kBatch;
    if (auto read = file.Read(offset + first * sizeof(T), batch, n * sizeof(T)); !read) return read;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (auto visited = visit(first + i, batch[i]); !visited) return visited;
    }
  }
  return Passed();
}

}  // namespace sayhello::internal
