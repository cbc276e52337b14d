// Test support: the bytes of a built module, to damage one field at a time.
// Fields are found through the loader's own view of the unchanged file, so
// the tests carry no ELF reader of their own.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <elf.h>

#include "elf/elf_image.h"

namespace sayhello::testing {

class ModuleBytes {
 public:
  // The bytes of the file at path, which must be a library the view decodes.
  explicit ModuleBytes(const std::string& path);
  ModuleBytes(const ModuleBytes&) = delete;
  ModuleBytes& operator=(const ModuleBytes&) = delete;

  std::string& bytes() { return bytes_; }
  const std::string& bytes() const { return bytes_; }
  internal::Bytes view() const { return {reinterpret_cast<const unsigned char*>(bytes_.data()), bytes_.size()}; }

  template <class T>
  T Get(std::uint64_t offset) const {
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof value);
    return value;
  }
  template <class T>
  void Set(std::uint64_t offset, T value) {
    std::memcpy(bytes_.data() + offset, &value, sizeof value);
  }

  // As the file was read, before any change.
  const internal::ElfImage& original() const { return original_; }

  // The file offset of the program header of type number nth (from 0).
  std::uint64_t SegmentHeader(std::uint32_t type, std::size_t nth = 0) const;
  Elf64_Phdr Segment(std::uint32_t type, std::size_t nth = 0) const {
    return Get<Elf64_Phdr>(SegmentHeader(type, nth));
  }
  // Sets a field of the program header of type number nth.
  template <class T>
  void SetSegmentField(std::uint32_t type, std::size_t nth, std::size_t field, T value) {
    Set<T>(SegmentHeader(type, nth) + field, value);
  }
  // The file offset that address is loaded from.
  std::uint64_t OffsetOf(std::uint64_t address) const;
  // The file offset of the first dynamic entry with tag; of the terminator
  // for DT_NULL.
  std::uint64_t DynamicEntry(Elf64_Sxword tag) const;
  std::uint64_t DynamicValue(Elf64_Sxword tag) const { return Get<Elf64_Dyn>(DynamicEntry(tag)).d_un.d_val; }
  void SetDynamicValue(Elf64_Sxword tag, std::uint64_t value) {
    Set<std::uint64_t>(DynamicEntry(tag) + offsetof(Elf64_Dyn, d_un), value);
  }
  // Adds an entry in place of the dynamic section's terminator, which moves
  // into one of the spare slots the linker leaves after it.
  void AddDynamicEntry(Elf64_Sxword tag, std::uint64_t value);
  // The file offset of the first relocation of type in DT_RELA.
  std::uint64_t Relocation(std::uint32_t type) const;
  // The file offset of the relocation in DT_RELA that writes at address.
  std::uint64_t RelocationAt(std::uint64_t address) const;
  // The file offset of the first defined dynamic symbol; of the dynamic
  // symbol named name.
  std::uint64_t DefinedSymbol() const;
  std::uint64_t Symbol(std::string_view name) const;
  // Moves the program headers to the end of the file and adds copies of
  // extra until there are count, each step bytes above the one before.
  void GrowProgramHeaders(Elf64_Phdr extra, std::size_t count, std::uint64_t step = 0);
  // Turns a segment the loader does not need into one of type, at address;
  // its header stays that of the original's PT_GNU_EH_FRAME.
  void RetypeSpareSegment(std::uint32_t type, std::uint64_t address, std::uint64_t size);

  // Writes the bytes to path.
  void WriteTo(const std::string& path) const;

 private:
  std::string original_bytes_;
  internal::ElfImage original_;
  std::string bytes_;
  std::uint64_t entries_added_ = 0;
};

}  // namespace sayhello::testing
