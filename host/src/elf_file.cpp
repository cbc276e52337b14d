/*
 * Serves bounded reads of an open file and maps load addresses to file offsets. FileReader reads
 * the file's head once at construction. A later Read first checks the range against the size, then
 * copies from the head or calls pread. LoadedImage scans its segments in the order Add received
 * them, and every range test goes through Spans.
 */
#include "elf_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "error_text.h"

namespace sayhello::internal {

std::string Hex(std::uint64_t value) {
  // Room for "0x", 16 hex digits and the NUL.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

namespace {

// Reads exactly length bytes at offset, or says why not.
Check ReadExactly(int fd, std::uint64_t offset, unsigned char* into, std::size_t length) {
  while (length > 0) {
    const ssize_t got = pread(fd, into, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Check::Failure("cannot read: " + ErrorText(errno));
    // A zero read before length bytes arrive means the file shrank after its size was taken.
    if (got == 0) return Check::Failure("cannot read: the file was cut short while being checked");
    into += got;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::size_t>(got);
  }
  return Passed();
}

}  // namespace

FileReader::FileReader(int fd, std::uint64_t size)
    : fd_(fd), size_(size), head_(size < kHeadBytes ? size : kHeadBytes) {
  head_status_ = ReadExactly(fd_, 0, head_.data(), head_.size());
  // An empty head sends every later Read to pread, while head_status keeps the cause.
  if (!head_status_) head_.clear();
}

Check FileReader::Read(std::uint64_t offset, void* out, std::size_t length) const {
  if (!Contains(offset, length)) return Damaged("a table runs past the end of the file");
  // Testing offset first keeps the subtraction from wrapping. A range that only starts inside the
  // head, such as offset 16380 with length 8, is read whole from the file.
  if (offset <= head_.size() && length <= head_.size() - offset) {
    if (length > 0) std::memcpy(out, head_.data() + offset, length);
    return Passed();
  }
  return ReadExactly(fd_, offset, static_cast<unsigned char*>(out), length);
}

namespace {

bool Spans(const Elf64_Phdr& load, std::uint64_t extent, std::uint64_t address, std::uint64_t length) {
  // Subtracting before comparing avoids overflow. With p_vaddr 0x1000 and extent 0x200, address
  // 0x11f0 with length 0x10 passes, and length 0x11 fails.
  return address >= load.p_vaddr && address - load.p_vaddr <= extent && length <= extent - (address - load.p_vaddr);
}

}  // namespace

std::uint64_t LoadedImage::FileOffset(std::uint64_t address, std::uint64_t length) const {
  for (const Elf64_Phdr& load : loads_) {
    if (Spans(load, load.p_filesz, address, length)) return load.p_offset + (address - load.p_vaddr);
  }
  return UINT64_MAX;
}

std::uint64_t LoadedImage::FileBytesFrom(std::uint64_t address) const {
  for (const Elf64_Phdr& load : loads_) {
    // Measured against p_filesz, so an address in a segment's zero-filled tail gives 0.
    if (Spans(load, load.p_filesz, address, 1)) return load.p_filesz - (address - load.p_vaddr);
  }
  return 0;
}

bool LoadedImage::Covers(std::uint32_t flags, std::uint64_t address, std::uint64_t length) const {
  for (const Elf64_Phdr& load : loads_) {
    // Flags 0 match any segment, and p_memsz counts the zero-filled tail as covered.
    if ((load.p_flags & flags) == flags && Spans(load, load.p_memsz, address, length)) return true;
  }
  return false;
}

}  // namespace sayhello::internal
