// A library's relocation tables, read as the dynamic loader applies them: the
// packed relative relocations (DT_RELR) first, then DT_RELA, then the ones of
// the procedure linkage table (DT_JMPREL). The loading checks and the check
// of SayHelloPlugin's shape walk them through this one reader.
#pragma once

#include <cstdint>

#include "elf/elf_image.h"

namespace sayhello::internal {

// One relocation: which table holds it and where, what it writes and where.
struct Relocation {
  Elf64_Sxword table;   // DT_RELR, DT_RELA or DT_JMPREL
  std::uint64_t index;  // the entry of the table that holds it
  std::uint64_t type;   // R_X86_64_*; R_X86_64_RELATIVE for a packed one
  std::uint64_t symbol;
  std::uint64_t target;  // the address it writes at
  std::int64_t addend;   // a packed one's addend is the word at target in the file

  bool packed() const { return table == DT_RELR; }
  // How many bytes it writes at target.
  std::uint64_t width() const {
    switch (type) {
      case R_X86_64_32:
      case R_X86_64_32S:
      case R_X86_64_PC32:
      case R_X86_64_DTPOFF32:
      case R_X86_64_TPOFF32:
      case R_X86_64_SIZE32:
        return 4;
      case R_X86_64_TLSDESC:  // a function and its argument
        return 16;
      default:
        return 8;
    }
  }
};

class RelocationTables {
 public:
  // The tables the dynamic section names, each lying in the module and a
  // whole number of entries.
  static Result<RelocationTables> Of(const ElfImage& image);

  std::uint64_t rela_count() const { return rela_.size(); }

  // Calls visit(const Relocation&) for each relocation, in the order the
  // dynamic loader applies them, until one fails; that failure is the
  // answer. DT_RELR: an even word is the address of a word to relocate; an
  // odd word is a bitmap of the 63 words that follow the last one named.
  template <class Visit>
  Result<void> ForEach(Visit visit) const {
    std::uint64_t next = 0;
    for (std::uint64_t index = 0; index < relr_.size(); ++index) {
      const Elf64_Relr entry = relr_[index];
      if ((entry & 1) == 0) {
        next = entry + 8;
        if (auto visited = visit(Packed(index, entry)); !visited) return visited;
        continue;
      }
      for (std::uint64_t bits = entry >> 1, at = next; bits != 0; bits >>= 1, at += 8) {
        if ((bits & 1) == 0) continue;
        if (auto visited = visit(Packed(index, at)); !visited) return visited;
      }
      next += std::uint64_t{63} * 8;
    }
    for (const auto& [tag, table] : {std::pair{DT_RELA, &rela_}, std::pair{DT_JMPREL, &jmprel_}}) {
      for (std::uint64_t index = 0; index < table->size(); ++index) {
        const Elf64_Rela entry = (*table)[index];
        const Relocation relocation{
            tag, index, ELF64_R_TYPE(entry.r_info), ELF64_R_SYM(entry.r_info), entry.r_offset, entry.r_addend};
        if (auto visited = visit(relocation); !visited) return visited;
      }
    }
    return Passed();
  }

 private:
  static Relocation Packed(std::uint64_t index, std::uint64_t target) {
    return {DT_RELR, index, R_X86_64_RELATIVE, 0, target, 0};
  }

  Entries<Elf64_Relr> relr_;
  Entries<Elf64_Rela> rela_;
  Entries<Elf64_Rela> jmprel_;
};

}  // namespace sayhello::internal
