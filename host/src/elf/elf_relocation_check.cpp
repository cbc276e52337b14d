// Relocations: which symbol each names and where each writes.
#include <algorithm>
#include <utility>

#include "elf/elf_table_checks.h"

namespace sayhello::internal {

void LoaderReads::Merge() {
  std::vector<Span> spans;
  for (const Range& read : reads_) {
    if (read.length == 0) continue;
    spans.push_back({read.start, read.length > UINT64_MAX - read.start ? UINT64_MAX : read.start + read.length});
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  for (const Span& span : spans) {
    if (!merged_.empty() && span.start <= merged_.back().end) {
      merged_.back().end = std::max(merged_.back().end, span.end);
    } else {
      merged_.push_back(span);
    }
  }
}

std::optional<std::string_view> LoaderReads::Overwritten(std::uint64_t target, std::uint64_t width) const {
  // The first merged range that ends after the target; the target lies in
  // the image, so target + width does not overflow.
  const auto after = std::upper_bound(merged_.begin(), merged_.end(), target,
                                      [](std::uint64_t at, const Span& span) { return at < span.end; });
  if (after == merged_.end() || after->start >= target + width) return std::nullopt;
  for (const Range& read : reads_) {
    if (read.length != 0 && (target >= read.start ? target - read.start < read.length : read.start - target < width)) {
      return read.what;
    }
  }
  return std::nullopt;
}

namespace {

bool IsThreadLocal(std::uint64_t type) {
  return type == R_X86_64_DTPMOD64 || type == R_X86_64_DTPOFF64 || type == R_X86_64_TPOFF64 ||
         type == R_X86_64_DTPOFF32 || type == R_X86_64_TPOFF32 || type == R_X86_64_TLSDESC;
}

bool HasThreadLocalBlock(const ElfImage& image) {
  return std::any_of(image.segments().begin(), image.segments().end(),
                     [](const Elf64_Phdr& segment) { return segment.p_type == PT_TLS && segment.p_memsz != 0; });
}

std::string Relocation(std::uint64_t index) { return "relocation " + std::to_string(index); }

class RelocationCheck {
 public:
  RelocationCheck(const ElfImage& image, const SymbolTable& symbols, const LoaderReads& reads)
      : image_(image), symbols_(symbols), reads_(reads), thread_local_block_(HasThreadLocalBlock(image)) {}

  Result<void> RelaTable(Elf64_Sxword tag, Elf64_Sxword size_tag) const {
    if (!image_.Has(tag)) return Passed();
    const std::uint64_t size = image_.Value(size_tag);
    if (size % sizeof(Elf64_Rela) != 0) return Damaged("relocation table size not a whole number of entries");
    auto bytes = image_.Table(image_.Value(tag), size, "relocation table");
    if (!bytes) return bytes.failure();
    // The dynamic loader takes the first DT_RELACOUNT entries of DT_RELA to be
    // relative relocations, and asserts (ending the process) that they are;
    // it reads that many from DT_RELA on whatever DT_RELASZ says, so a count
    // beyond the table would have it read past it.
    const std::uint64_t relative = tag == DT_RELA ? image_.Value(DT_RELACOUNT) : 0;
    const Entries<Elf64_Rela> entries(*bytes);
    if (relative > entries.size()) {
      return Damaged("DT_RELACOUNT counts " + std::to_string(relative) +
                     " relative relocations, more than DT_RELA holds (" + std::to_string(entries.size()) + ")");
    }
    for (std::uint64_t index = 0; index < entries.size(); ++index) {
      const Elf64_Rela entry = entries[index];
      const std::uint64_t type = ELF64_R_TYPE(entry.r_info);
      if (index < relative && type != R_X86_64_RELATIVE) {
        return Damaged(Relocation(index) + " is counted as relative (DT_RELACOUNT) but is not");
      }
      // The dynamic loader calls the resolver an indirect relocation names.
      if (type == R_X86_64_IRELATIVE && !image_.CoversCode(static_cast<std::uint64_t>(entry.r_addend), 1)) {
        return Damaged(Relocation(index) + " calls a resolver outside the module's code");
      }
      if (auto checked = One(index, type, ELF64_R_SYM(entry.r_info), entry.r_offset); !checked) return checked;
    }
    return Passed();
  }

  // DT_RELR: an even word is the address of a word to relocate; an odd word
  // is a bitmap of the 63 words that follow the last one named.
  Result<void> Relr() const {
    if (!image_.Has(DT_RELR)) return Passed();
    const std::uint64_t size = image_.Value(DT_RELRSZ);
    if (size % sizeof(Elf64_Relr) != 0) return Damaged("relocation table size not a whole number of entries");
    auto bytes = image_.Table(image_.Value(DT_RELR), size, "relocation table");
    if (!bytes) return bytes.failure();
    const Entries<Elf64_Relr> entries(*bytes);
    std::uint64_t next = 0;
    for (std::uint64_t index = 0; index < entries.size(); ++index) {
      const Elf64_Relr entry = entries[index];
      if ((entry & 1) == 0) {
        next = entry + 8;
        if (auto target = Target(index, entry, 8); !target) return target;
        continue;
      }
      for (std::uint64_t bits = entry >> 1, at = next; bits != 0; bits >>= 1, at += 8) {
        if ((bits & 1) != 0) {
          if (auto target = Target(index, at, 8); !target) return target;
        }
      }
      next += std::uint64_t{63} * 8;
    }
    return Passed();
  }

 private:
  Result<void> One(std::uint64_t index, std::uint64_t type, std::uint64_t symbol, std::uint64_t target) const {
    // The dynamic loader looks up a relocation's symbol and its version
    // before it looks at the kind, so even an empty relocation must name one.
    if (symbol >= symbols_.count) {
      return Damaged(Relocation(index) + " names symbol " + std::to_string(symbol) + ", past the symbol table");
    }
    if (type == R_X86_64_NONE) return Passed();
    // A thread-local relocation bound to the library itself reads its
    // thread-local block; the dynamic loader divides by that block's
    // alignment, 0 when there is none.
    if (IsThreadLocal(type) && symbols_.own[symbol] && !thread_local_block_) {
      return Damaged(Relocation(index) +
                     " refers to the module's own thread-local storage, and it has none (no PT_TLS)");
    }
    // A copy relocation copies as many bytes as its symbol says: it belongs in
    // programs, never in a library.
    if (type == R_X86_64_COPY) return Damaged("copy relocation in a shared library");
    const bool four_bytes = type == R_X86_64_32 || type == R_X86_64_32S || type == R_X86_64_PC32 ||
                            type == R_X86_64_DTPOFF32 || type == R_X86_64_TPOFF32 || type == R_X86_64_SIZE32;
    // A TLS descriptor is two words: a function and its argument.
    const std::uint64_t width = four_bytes ? 4 : type == R_X86_64_TLSDESC ? 16 : 8;
    return Target(index, target, width);
  }

  // A relocation writes within a writable segment (the dynamic loader does
  // not lift the protection of the others, read-only-after-relocation ones
  // among them), and never over what the dynamic loader reads.
  Result<void> Target(std::uint64_t index, std::uint64_t target, std::uint64_t width) const {
    if (!image_.CoversWritable(target, width)) {
      if (image_.CoversMemory(target, width)) {
        return Damaged(Relocation(index) + " writes to read-only memory at " + Hex(target));
      }
      return Damaged(Relocation(index) + " writes outside the module, at " + Hex(target));
    }
    if (auto overwritten = reads_.Overwritten(target, width)) {
      return Damaged(Relocation(index) + " writes at " + Hex(target) + " over the " + std::string(*overwritten) +
                     ", which the dynamic loader reads while loading it");
    }
    return Passed();
  }

  const ElfImage& image_;
  const SymbolTable& symbols_;
  const LoaderReads& reads_;
  bool thread_local_block_;
};

}  // namespace

Result<void> CheckRelocations(const ElfImage& image, const SymbolTable& symbols, LoaderReads& reads) {
  for (const Elf64_Phdr& segment : image.segments()) {
    if (segment.p_type == PT_DYNAMIC) reads.Note(segment.p_vaddr, segment.p_filesz, "dynamic section");
  }
  for (auto [tag, size_tag] :
       {std::pair{DT_RELA, DT_RELASZ}, std::pair{DT_JMPREL, DT_PLTRELSZ}, std::pair{DT_RELR, DT_RELRSZ}}) {
    if (image.Has(tag)) reads.Note(image.Value(tag), image.Value(size_tag), "relocation table");
  }
  reads.Merge();
  const RelocationCheck check(image, symbols, reads);
  if (auto checked = check.RelaTable(DT_RELA, DT_RELASZ); !checked) return checked;
  if (auto checked = check.RelaTable(DT_JMPREL, DT_PLTRELSZ); !checked) return checked;
  return check.Relr();
}

}  // namespace sayhello::internal
