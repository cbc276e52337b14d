// A module file as the checks see it: its bytes, decoded once into the ELF
// header, the program headers, the loadable segments and the dynamic section.
// Every table the dynamic loader reads is reached through one accessor that
// maps an address to the file bytes loaded there, with the overflow and bounds
// checks in that one place, and every string through one reader. The view
// refers to the bytes it was given, which must outlive it.
#pragma once

#include <sayhello/result.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <elf.h>

namespace sayhello::internal {

using Bytes = std::span<const unsigned char>;
inline Result<void> Passed() { return Result<void>::Success(); }

// "0x1f40", for messages that name an address or offset.
std::string Hex(std::uint64_t value);
// "damaged or truncated ELF file (WHAT)"
Failure Damaged(const std::string& what);
// "not a shared library for x86-64 Linux (WHAT)"
Failure NotForThisPlatform(const std::string& what);

// A table of fixed-size entries in file bytes, which need not be aligned.
template <class T>
class Entries {
 public:
  Entries() = default;
  explicit Entries(Bytes bytes) : bytes_(bytes) {}

  std::uint64_t size() const { return bytes_.size() / sizeof(T); }
  T operator[](std::uint64_t index) const {
    T entry;
    std::memcpy(&entry, bytes_.data() + index * sizeof(T), sizeof(T));
    return entry;
  }

 private:
  Bytes bytes_;
};

// The dynamic string table: every offset the dynamic loader follows into it
// must name a string that ends within it (DT_STRSZ).
class StringTable {
 public:
  StringTable() = default;
  explicit StringTable(Bytes bytes) : bytes_(bytes) {}

  std::uint64_t size() const { return bytes_.size(); }
  // The string at offset; user says who names it, for the message.
  Result<std::string_view> At(std::uint64_t offset, const char* user) const;

 private:
  Bytes bytes_;
};

class ElfImage {
 public:
  // How many bytes from a file's start the view needs, as far as the bytes
  // known so far tell: the ELF header, the program headers and every segment
  // the dynamic loader reads from the file, as long as they lie within it;
  // all of known where they do not tell. Past the program headers (when known
  // does not hold them yet) it cannot see: read up to the answer and ask
  // again until known holds it all.
  static std::uint64_t BytesNeeded(Bytes known, std::uint64_t file_size);

  // Decodes and checks the header, the program headers, the loadable
  // segments and the dynamic section: a shared library for x86-64 Linux
  // whose headers and segments lie in the file, and whose dynamic section
  // lies where the dynamic loader reads it. bytes: the file's first
  // BytesNeeded() bytes or more; file_size: the whole file's size.
  static Result<ElfImage> Decode(Bytes bytes, std::uint64_t file_size);
  static Result<ElfImage> Decode(Bytes file) { return Decode(file, file.size()); }

  // Whether a file's first bytes are the header of a shared library for
  // x86-64 Linux: how the dynamic loader, searching for a library, tells a
  // file it can load from one it passes over.
  static bool IsForThisPlatform(Bytes first_bytes);

  const Elf64_Ehdr& header() const { return header_; }
  const std::vector<Elf64_Phdr>& segments() const { return segments_; }
  // A position-independent executable rather than a library.
  bool is_executable() const { return (Value(DT_FLAGS_1) & DF_1_PIE) != 0; }

  // The dynamic entries up to DT_NULL, without it.
  const std::vector<Elf64_Dyn>& dynamic() const { return dynamic_; }
  // Whether a dynamic entry has tag, and the value of the last one that has,
  // as the dynamic loader takes it (0 where there is none).
  bool Has(Elf64_Sxword tag) const;
  std::uint64_t Value(Elf64_Sxword tag) const;

  // length file bytes at offset, as read from the file (not as loaded).
  Result<Bytes> FileBytes(std::uint64_t offset, std::uint64_t length) const;
  // The file bytes that loading puts at [address, address + length), which
  // must lie within one loadable segment's file bytes: "WHAT outside the
  // module" otherwise.
  Result<Bytes> Table(std::uint64_t address, std::uint64_t length, const char* what) const;
  // The file bytes that loading puts at address and after it, to the end of
  // that segment's file bytes; none where address is not in one.
  Bytes BytesFrom(std::uint64_t address) const;
  // Whether [address, address + length) lies within one loadable segment's
  // memory; one that is writable, executable, or not writable, for the others.
  bool CoversMemory(std::uint64_t address, std::uint64_t length) const { return Covers(0, address, length); }
  bool CoversWritable(std::uint64_t address, std::uint64_t length) const { return Covers(PF_W, address, length); }
  bool CoversCode(std::uint64_t address, std::uint64_t length) const { return Covers(PF_X, address, length); }
  bool CoversReadOnly(std::uint64_t address, std::uint64_t length) const {
    return Covers(0, address, length) && !CoversWritable(address, length);
  }
  // The 8 bytes loading puts at address, before relocation: the file's, and
  // zeros past a segment's file bytes; none where they lie in no one
  // loadable segment.
  std::optional<std::uint64_t> LoadedWord(std::uint64_t address) const;

 private:
  ElfImage(Bytes bytes, std::uint64_t file_size) : bytes_(bytes), file_size_(file_size) {}

  bool Contains(std::uint64_t offset, std::uint64_t length) const {
    return offset <= file_size_ && length <= file_size_ - offset;
  }
  bool Covers(std::uint32_t flags, std::uint64_t address, std::uint64_t length) const;
  // The loadable segment whose file bytes hold [address, address + length).
  const Elf64_Phdr* LoadHolding(std::uint64_t address, std::uint64_t length) const;

  Result<void> DecodeSegments();
  Result<void> CheckSegmentsReadThroughTheImage() const;
  Result<void> DecodeDynamicSection();

  Bytes bytes_;
  std::uint64_t file_size_;
  Elf64_Ehdr header_{};
  std::vector<Elf64_Phdr> segments_;
  std::vector<Elf64_Phdr> loads_;
  std::vector<Elf64_Dyn> dynamic_;
  std::vector<Elf64_Dyn> last_by_tag_;  // the last entry of each tag, sorted by tag
};

}  // namespace sayhello::internal
