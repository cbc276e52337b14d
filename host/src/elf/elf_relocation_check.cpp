// Relocations: which symbol each names and where each writes.
#include <algorithm>
#include <utility>

#include "elf/elf_relocations.h"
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

std::string RelocationName(std::uint64_t index) { return "relocation " + std::to_string(index); }

class RelocationCheck {
 public:
  RelocationCheck(const ElfImage& image, const SymbolTable& symbols, const LoaderReads& reads)
      : image_(image),
        symbols_(symbols),
        reads_(reads),
        thread_local_block_(HasThreadLocalBlock(image)),
        relative_(image.Value(DT_RELACOUNT)) {}

  Result<void> Run(const RelocationTables& tables) const {
    // The dynamic loader takes the first DT_RELACOUNT entries of DT_RELA to be
    // relative relocations, and asserts (ending the process) that they are;
    // it reads that many from DT_RELA on whatever DT_RELASZ says, so a count
    // beyond the table would have it read past it.
    if (relative_ > tables.rela_count()) {
      return Damaged("DT_RELACOUNT counts " + std::to_string(relative_) +
                     " relative relocations, more than DT_RELA holds (" + std::to_string(tables.rela_count()) + ")");
    }
    return tables.ForEach([this](const Relocation& relocation) { return One(relocation); });
  }

 private:
  Result<void> One(const Relocation& relocation) const {
    const std::uint64_t index = relocation.index;
    if (relocation.packed()) return Target(index, relocation.target, 8);
    const std::uint64_t type = relocation.type;
    if (relocation.table == DT_RELA && index < relative_ && type != R_X86_64_RELATIVE) {
      return Damaged(RelocationName(index) + " is counted as relative (DT_RELACOUNT) but is not");
    }
    // The dynamic loader calls the resolver an indirect relocation names.
    if (type == R_X86_64_IRELATIVE && !image_.CoversCode(static_cast<std::uint64_t>(relocation.addend), 1)) {
      return Damaged(RelocationName(index) + " calls a resolver outside the module's code");
    }
    // The dynamic loader looks up a relocation's symbol and its version
    // before it looks at the kind, so even an empty relocation must name one.
    const std::uint64_t symbol = relocation.symbol;
    if (symbol >= symbols_.count) {
      return Damaged(RelocationName(index) + " names symbol " + std::to_string(symbol) + ", past the symbol table");
    }
    if (type == R_X86_64_NONE) return Passed();
    // A thread-local relocation bound to the library itself reads its
    // thread-local block; the dynamic loader divides by that block's
    // alignment, 0 when there is none.
    if (IsThreadLocal(type) && symbols_.own[symbol] && !thread_local_block_) {
      return Damaged(RelocationName(index) +
                     " refers to the module's own thread-local storage, and it has none (no PT_TLS)");
    }
    // A copy relocation copies as many bytes as its symbol says: it belongs in
    // programs, never in a library.
    if (type == R_X86_64_COPY) return Damaged("copy relocation in a shared library");
    return Target(index, relocation.target, relocation.width());
  }

  // A relocation writes within a writable segment (the dynamic loader does
  // not lift the protection of the others, read-only-after-relocation ones
  // among them), and never over what the dynamic loader reads.
  Result<void> Target(std::uint64_t index, std::uint64_t target, std::uint64_t width) const {
    if (!image_.CoversWritable(target, width)) {
      if (image_.CoversMemory(target, width)) {
        return Damaged(RelocationName(index) + " writes to read-only memory at " + Hex(target));
      }
      return Damaged(RelocationName(index) + " writes outside the module, at " + Hex(target));
    }
    if (auto overwritten = reads_.Overwritten(target, width)) {
      return Damaged(RelocationName(index) + " writes at " + Hex(target) + " over the " + std::string(*overwritten) +
                     ", which the dynamic loader reads while loading it");
    }
    return Passed();
  }

  const ElfImage& image_;
  const SymbolTable& symbols_;
  const LoaderReads& reads_;
  bool thread_local_block_;
  std::uint64_t relative_;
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
  auto tables = RelocationTables::Of(image);
  if (!tables) return tables.failure();
  return RelocationCheck(image, symbols, reads).Run(*tables);
}

}  // namespace sayhello::internal
