/*
 * Reads a built module once into two copies: an unchanged one, decoded by the loader's ElfImage to
 * find fields, and a working one that tests change and write out. Each lookup takes its layout
 * from the decoded unchanged copy and returns a file offset, which Get and Set then apply to the
 * working bytes. Lookups never see the new layout made by GrowProgramHeaders or AddDynamicEntry,
 * except that AddDynamicEntry's count moves the terminator DynamicEntry reports. A lookup that
 * fails is recorded as a test failure and gives 0.
 */
#include "module_bytes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace sayhello::testing {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A module the view cannot decode leaves nothing to build the members from, so the error is
// recorded before aborting the whole test program.
internal::ElfImage Decoded(const std::string& bytes) {
  auto image = internal::ElfImage::Decode({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
  if (!image) {
    ADD_FAILURE() << image.error();
    std::abort();  // no row can be built without it
  }
  return std::move(image).value();
}

}  // namespace

// Members start in declaration order, so original_bytes_ is filled before original_ decodes it;
// OffsetOf needs original_bytes_ to stay unchanged, since it measures the decoded views against
// its data.
ModuleBytes::ModuleBytes(const std::string& path)
    : original_bytes_(ReadAll(path)), original_(Decoded(original_bytes_)), bytes_(original_bytes_) {}

// seen++ == nth compares before counting, so nth 0 is the first match. With types LOAD, LOAD,
// DYNAMIC, type PT_LOAD and nth 1 give e_phoff + 1 * 56. The offset is where the header was in the
// unchanged file, even after GrowProgramHeaders.
std::uint64_t ModuleBytes::SegmentHeader(std::uint32_t type, std::size_t nth) const {
  const auto& segments = original_.segments();
  std::size_t seen = 0;
  for (std::uint64_t i = 0; i < segments.size(); ++i) {
    if (segments[i].p_type == type && seen++ == nth) return original_.header().e_phoff + i * sizeof(Elf64_Phdr);
  }
  ADD_FAILURE() << "the module has no segment of type " << type << " number " << nth;
  return 0;
}

// A one-byte table at address makes the decoder map the address to file bytes; that pointer's
// distance from the start of the unchanged bytes is the offset.
std::uint64_t ModuleBytes::OffsetOf(std::uint64_t address) const {
  auto bytes = original_.Table(address, 1, "address");
  if (!bytes) {
    ADD_FAILURE() << bytes.error();
    return 0;
  }
  return static_cast<std::uint64_t>(bytes->data() - reinterpret_cast<const unsigned char*>(original_bytes_.data()));
}

// For DT_NULL the terminator sits after the original entries and those added: with 20 original
// entries and one added it is the section's offset + 21 * 16. Other tags are looked for only among
// the original entries.
std::uint64_t ModuleBytes::DynamicEntry(Elf64_Sxword tag) const {
  const std::uint64_t section = Segment(PT_DYNAMIC).p_offset;
  const auto& entries = original_.dynamic();
  if (tag == DT_NULL) return section + (entries.size() + entries_added_) * sizeof(Elf64_Dyn);
  for (std::uint64_t i = 0; i < entries.size(); ++i) {
    if (entries[i].d_tag == tag) return section + i * sizeof(Elf64_Dyn);
  }
  ADD_FAILURE() << "the module has no dynamic entry " << tag;
  return 0;
}

// The slot after the terminator must already be DT_NULL, so the section stays terminated once the
// terminator is overwritten; if it is not, the assertion returns before anything is written. The
// count makes the next DT_NULL lookup land one slot further on.
void ModuleBytes::AddDynamicEntry(Elf64_Sxword tag, std::uint64_t value) {
  const std::uint64_t at = DynamicEntry(DT_NULL);
  ASSERT_EQ(Get<Elf64_Dyn>(at + sizeof(Elf64_Dyn)).d_tag, DT_NULL) << "no spare slot";
  Set(at, Elf64_Dyn{tag, {value}});
  ++entries_added_;
}

// The table's place and size come from the unchanged file, but each entry's type is read from the
// working bytes, so a type a test has already changed is matched as changed.
std::uint64_t ModuleBytes::Relocation(std::uint32_t type) const {
  const std::uint64_t table = OffsetOf(original_.Value(DT_RELA));
  for (std::uint64_t at = table; at < table + original_.Value(DT_RELASZ); at += sizeof(Elf64_Rela)) {
    if (ELF64_R_TYPE(Get<Elf64_Rela>(at).r_info) == type) return at;
  }
  ADD_FAILURE() << "the module has no relocation of type " << type;
  return 0;
}

std::uint64_t ModuleBytes::RelocationAt(std::uint64_t address) const {
  const std::uint64_t table = OffsetOf(original_.Value(DT_RELA));
  for (std::uint64_t at = table; at < table + original_.Value(DT_RELASZ); at += sizeof(Elf64_Rela)) {
    if (Get<Elf64_Rela>(at).r_offset == address) return at;
  }
  ADD_FAILURE() << "the module has no relocation at " << address;
  return 0;
}

// Comparing the name with its NUL means a longer name it prefixes does not match: "ab" does not
// match "abc".
std::uint64_t ModuleBytes::Symbol(std::string_view name) const {
  const std::uint64_t strings = OffsetOf(original_.Value(DT_STRTAB));
  // The symbol table ends where the string table begins, in the files the
  // tests read.
  for (std::uint64_t at = OffsetOf(original_.Value(DT_SYMTAB)); at < strings; at += sizeof(Elf64_Sym)) {
    if (original_bytes_.compare(strings + Get<Elf64_Sym>(at).st_name, name.size() + 1, std::string(name) + '\0') == 0) {
      return at;
    }
  }
  ADD_FAILURE() << "the module has no dynamic symbol " << name;
  return 0;
}

// Entry 0 of a symbol table is the null symbol, whose section index is SHN_UNDEF, so the search
// goes past it.
std::uint64_t ModuleBytes::DefinedSymbol() const {
  for (std::uint64_t at = OffsetOf(original_.Value(DT_SYMTAB));; at += sizeof(Elf64_Sym)) {
    if (Get<Elf64_Sym>(at).st_shndx != SHN_UNDEF) return at;
  }
}

// Starts from the headers as they are now, then pads with copies of extra: with 8 headers, a count
// of 10 and a step of 0x1000, two copies follow, at p_vaddr v and v + 0x1000. e_phoff gets the
// file size before the append, which is where the headers land.
void ModuleBytes::GrowProgramHeaders(Elf64_Phdr extra, std::size_t count, std::uint64_t step) {
  const Elf64_Ehdr& header = original_.header();
  std::string headers = bytes_.substr(header.e_phoff, header.e_phnum * sizeof(Elf64_Phdr));
  while (headers.size() < count * sizeof(Elf64_Phdr)) {
    headers.append(reinterpret_cast<const char*>(&extra), sizeof extra);
    extra.p_vaddr += step;
  }
  Set<std::uint64_t>(offsetof(Elf64_Ehdr, e_phoff), bytes_.size());
  Set<std::uint16_t>(offsetof(Elf64_Ehdr, e_phnum), static_cast<std::uint16_t>(count));
  bytes_ += headers;
}

// Only type, addresses and sizes change; p_offset, flags and alignment stay those of the original
// header.
void ModuleBytes::RetypeSpareSegment(std::uint32_t type, std::uint64_t address, std::uint64_t size) {
  const std::uint64_t at = SegmentHeader(PT_GNU_EH_FRAME);
  auto segment = Get<Elf64_Phdr>(at);
  segment.p_type = type;
  segment.p_vaddr = segment.p_paddr = address;
  segment.p_filesz = segment.p_memsz = size;
  Set(at, segment);
}

// The file is truncated first, so a shorter result leaves no old bytes behind.
void ModuleBytes::WriteTo(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
  EXPECT_TRUE(out.good()) << path;
}

}  // namespace sayhello::testing
