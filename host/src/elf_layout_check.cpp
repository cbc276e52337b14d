#include "elf_layout_check.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace sayhello::internal {
namespace {

// Bounds on what a sane library needs; anything larger is taken as damage.
constexpr std::uint64_t kMaxDynamicBytes = std::uint64_t{64} * 1024;
constexpr std::size_t kMaxLoadSegments = 64;
constexpr std::uint64_t kMaxTlsBytes = std::uint64_t{1} << 30;

using LayoutAnswer = Result<ElfLayout>;
using FactsAnswer = Result<ElfFacts>;

std::string NotForThisPlatform(const std::string& what) {
  return "not a shared library for x86-64 Linux (" + what + ")";
}

std::string Segment(std::size_t index) { return "segment " + std::to_string(index); }

bool IsPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

const char* MachineName(unsigned machine) {
  switch (machine) {
    case EM_386:
      return "i386";
    case EM_ARM:
      return "ARM";
    case EM_AARCH64:
      return "AArch64";
    case EM_RISCV:
      return "RISC-V";
    case EM_PPC64:
      return "PowerPC 64";
    case EM_S390:
      return "s390";
    default:
      return nullptr;
  }
}

Check CheckIdentity(const Elf64_Ehdr& header) {
  const unsigned char* ident = header.e_ident;
  auto refuse = [](const std::string& what) { return Check::Failure(NotForThisPlatform(what)); };
  if (ident[EI_CLASS] != ELFCLASS64) return refuse("32-bit or unknown ELF class");
  if (ident[EI_DATA] != ELFDATA2LSB) return refuse("big-endian or unknown byte order");
  if (ident[EI_VERSION] != EV_CURRENT || header.e_version != EV_CURRENT) return refuse("unknown ELF version");
  if (ident[EI_OSABI] != ELFOSABI_SYSV && ident[EI_OSABI] != ELFOSABI_GNU) {
    return refuse("OS ABI " + std::to_string(ident[EI_OSABI]));
  }
  if (header.e_machine != EM_X86_64) {
    const char* name = MachineName(header.e_machine);
    return refuse("built for machine " + std::to_string(header.e_machine) +
                  (name != nullptr ? std::string(", ") + name : std::string()));
  }
  switch (header.e_type) {
    case ET_DYN:
      return Passed();
    case ET_EXEC:
      return refuse("an executable");
    case ET_REL:
      return refuse("a relocatable object file");
    case ET_CORE:
      return refuse("a core dump");
    default:
      return refuse("ELF file type " + std::to_string(header.e_type));
  }
}

// Loadable segments as the dynamic loader maps them, and the file bytes of
// every segment whose contents it reads from the file.
Check CheckSegments(const FileReader& file, const std::vector<Elf64_Phdr>& segments, LoadedImage& image) {
  std::uint64_t previous_end = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Elf64_Phdr& segment = segments[i];
    const bool read_from_file = segment.p_type == PT_LOAD || segment.p_type == PT_DYNAMIC ||
                                segment.p_type == PT_NOTE || segment.p_type == PT_INTERP;
    if (!read_from_file) continue;
    if (!file.Contains(segment.p_offset, segment.p_filesz)) {
      return Damaged(Segment(i) + " extends past the end of the file");
    }
    if (segment.p_type != PT_LOAD) continue;
    // The dynamic loader reads its tables, notes and program headers through
    // the mapping: a segment it cannot read would fault it.
    if ((segment.p_flags & PF_R) == 0) return Damaged(Segment(i) + " is not readable");
    if (segment.p_filesz > segment.p_memsz) return Damaged(Segment(i) + " has more file bytes than memory");
    if (segment.p_memsz > UINT64_MAX - segment.p_vaddr) {
      return Damaged(Segment(i) + " wraps around the address space");
    }
    if (segment.p_align > 1 &&
        (!IsPowerOfTwo(segment.p_align) || (segment.p_vaddr - segment.p_offset) % segment.p_align != 0)) {
      return Damaged(Segment(i) + " is misaligned");
    }
    // Each is mapped over what the ones before it left: an overlap would
    // make an address mean other bytes than the checks read there.
    if (image.load_count() > 0 && segment.p_vaddr < previous_end) {
      return Damaged("loadable segments out of order or overlapping");
    }
    if (image.load_count() == kMaxLoadSegments) return Damaged("more than 64 loadable segments");
    previous_end = segment.p_vaddr + segment.p_memsz;
    image.Add(segment);
  }
  if (image.load_count() == 0) return Damaged("no loadable segment");
  return Passed();
}

// The segments the dynamic loader reads through the image once it is mapped.
Check CheckSpecialSegments(const Elf64_Ehdr& header, const std::vector<Elf64_Phdr>& segments,
                           const LoadedImage& image) {
  bool stack_seen = false;
  for (const Elf64_Phdr& segment : segments) {
    switch (segment.p_type) {
      case PT_PHDR:
        if (!image.CoversFileBytes(segment.p_vaddr, std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr))) {
          return Damaged("program header table (PT_PHDR) outside the loaded image");
        }
        break;
      case PT_NOTE:
      case PT_GNU_PROPERTY:
        // The dynamic loader reads notes (the GNU property note among them)
        // in the loaded image; the checks read them at their file offset.
        if (segment.p_memsz != segment.p_filesz ||
            image.FileOffset(segment.p_vaddr, segment.p_memsz) != segment.p_offset) {
          return Damaged("note segment's address is not where its file offset says it is");
        }
        break;
      case PT_GNU_RELRO:
        // Made read-only after relocation: outside the image that would be
        // whatever else the process has mapped there.
        if (!image.CoversMemory(segment.p_vaddr, segment.p_memsz)) {
          return Damaged("read-only-after-relocation range (PT_GNU_RELRO) outside the loaded image");
        }
        break;
      case PT_TLS:
        if (!image.CoversFileBytes(segment.p_vaddr, segment.p_filesz) || segment.p_memsz < segment.p_filesz ||
            segment.p_memsz > kMaxTlsBytes || (segment.p_align > 1 && !IsPowerOfTwo(segment.p_align))) {
          return Damaged("thread-local storage template (PT_TLS) outside the loaded image or implausible");
        }
        // The dynamic loader divides by the alignment when it places a
        // block in the static thread-local area.
        if (segment.p_memsz != 0 && segment.p_align == 0) {
          return Damaged("thread-local storage template (PT_TLS) with an alignment of 0");
        }
        break;
      case PT_GNU_STACK:
        stack_seen = true;
        if ((segment.p_flags & PF_X) != 0) {
          return Check::Failure(
              "asks for an executable stack (PT_GNU_STACK with X), which would make the "
              "host's stacks executable");
        }
        break;
      default:
        break;
    }
  }
  if (!stack_seen) {
    return Check::Failure(
        "asks for an executable stack (no PT_GNU_STACK), which would make the host's stacks "
        "executable");
  }
  return Passed();
}

// A table of the image that the dynamic loader reads: its file offset, once
// it is known to lie in one segment's file bytes.
Result<std::uint64_t> TableOffset(const LoadedImage& image, std::uint64_t address, std::uint64_t length,
                                  const char* what) {
  const std::uint64_t offset = image.FileOffset(address, length);
  if (offset == UINT64_MAX)
    return Result<std::uint64_t>::Failure(DamageText(std::string(what) + " outside the module"));
  return Result<std::uint64_t>::Success(offset);
}

// count * size, or UINT64_MAX where that overflows (and so lies in no file).
std::uint64_t Bytes(std::uint64_t count, std::uint64_t size) {
  return count > UINT64_MAX / size ? UINT64_MAX : count * size;
}

// The dynamic string table: every offset the dynamic loader follows into it
// must name a string that ends within DT_STRSZ.
class StringTable {
 public:
  StringTable(const FileReader& file, std::uint64_t offset, std::uint64_t size)
      : file_(file), offset_(offset), size_(size) {}

  std::uint64_t size() const { return size_; }

  Result<std::string> At(std::uint64_t index, const char* user) const {
    using Answer = Result<std::string>;
    if (index >= size_) {
      return Answer::Failure(DamageText(std::string(user) + " names a string past the string table's end"));
    }
    std::string text;
    char chunk[64];
    for (std::uint64_t at = index; at < size_;) {
      const std::size_t n = size_ - at < sizeof chunk ? static_cast<std::size_t>(size_ - at) : sizeof chunk;
      if (auto read = file_.Read(offset_ + at, chunk, n); !read) return Answer::Failure(read.error());
      const void* nul = std::memchr(chunk, '\0', n);
      if (nul != nullptr) {
        return Answer::Success(text.append(chunk, static_cast<std::size_t>(static_cast<const char*>(nul) - chunk)));
      }
      text.append(chunk, n);
      at += n;
    }
    return Answer::Failure(DamageText(std::string(user) + " names a string that runs past the string table"));
  }

 private:
  const FileReader& file_;
  std::uint64_t offset_;
  std::uint64_t size_;
};

// What the dynamic loader reads of a library, beyond its headers.
class LoadingCheck {
 public:
  LoadingCheck(const FileReader& file, const ElfLayout& layout)
      : file_(file), layout_(layout), image_(layout.image()) {}

  FactsAnswer Run() {
    if (layout_.Has(DT_TEXTREL) || (layout_.Value(DT_FLAGS) & DF_TEXTREL) != 0) {
      return FactsAnswer::Failure("has text relocations (DT_TEXTREL), which would make its code writable");
    }
    // A filter hands the lookup of its symbols to other libraries, which the
    // dynamic loader loads for it out of the usual order (an empty name makes
    // the host program itself one); a module has no reason to be one.
    if (layout_.Has(DT_FILTER) || layout_.Has(DT_AUXILIARY)) {
      return FactsAnswer::Failure(
          "is a filter library (DT_FILTER or DT_AUXILIARY), whose symbols would be looked up in other libraries");
    }
    using Step = Check (LoadingCheck::*)();
    for (Step step : {&LoadingCheck::CheckCompanions, &LoadingCheck::CheckAddresses, &LoadingCheck::CheckStrings,
                      &LoadingCheck::CheckSymbols, &LoadingCheck::CheckVersions, &LoadingCheck::CheckRelocations}) {
      if (auto checked = (this->*step)(); !checked) return FactsAnswer::Failure(checked.error());
    }
    facts_.immediate_binding = layout_.Has(DT_BIND_NOW) || (layout_.Value(DT_FLAGS) & DF_BIND_NOW) != 0 ||
                               (layout_.Value(DT_FLAGS_1) & DF_1_NOW) != 0;
    for (const Elf64_Phdr& segment : layout_.segments()) {
      facts_.relro = facts_.relro || segment.p_type == PT_GNU_RELRO;
    }
    facts_.non_executable_stack = true;
    return FactsAnswer::Success(std::move(facts_));
  }

 private:
  // A table the dynamic loader reads while loading the module, which no
  // relocation may change: its file offset.
  Result<std::uint64_t> Table(std::uint64_t address, std::uint64_t length, const char* what) {
    NoteRead(address, length, what);
    return TableOffset(image_, address, length, what);
  }
  void NoteRead(std::uint64_t address, std::uint64_t length, const char* what) {
    loader_reads_.push_back({address, length, what});
  }

  // Entries the dynamic loader takes only together with others, which it
  // then reads without asking whether they are there. x86-64 relocations
  // are all of the kind with addends (Elf64_Rela); DT_REL tables are never
  // read.
  Check CheckCompanions() {
    struct Companion {
      Elf64_Sxword tag;
      Elf64_Sxword needs;
      std::uint64_t value;  // 0: any value
      const char* text;     // "DT_X without DT_Y"
    };
    static constexpr Companion kCompanions[] = {
        {DT_RELA, DT_RELASZ, 0, "DT_RELA without DT_RELASZ"},
        {DT_RELA, DT_RELAENT, sizeof(Elf64_Rela), "DT_RELA without a DT_RELAENT of 24"},
        {DT_JMPREL, DT_PLTRELSZ, 0, "DT_JMPREL without DT_PLTRELSZ"},
        {DT_JMPREL, DT_PLTREL, DT_RELA, "DT_JMPREL without a DT_PLTREL of DT_RELA"},
        {DT_PLTREL, DT_PLTREL, DT_RELA, "DT_PLTREL other than DT_RELA"},
        {DT_PLTREL, DT_JMPREL, 0, "DT_PLTREL without DT_JMPREL"},
        {DT_PLTREL, DT_PLTRELSZ, 0, "DT_PLTREL without DT_PLTRELSZ"},
        {DT_RELR, DT_RELRSZ, 0, "DT_RELR without DT_RELRSZ"},
        {DT_RELR, DT_RELRENT, sizeof(Elf64_Relr), "DT_RELR without a DT_RELRENT of 8"},
        {DT_INIT_ARRAY, DT_INIT_ARRAYSZ, 0, "DT_INIT_ARRAY without DT_INIT_ARRAYSZ"},
        {DT_FINI_ARRAY, DT_FINI_ARRAYSZ, 0, "DT_FINI_ARRAY without DT_FINI_ARRAYSZ"},
        {DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ, 0, "DT_PREINIT_ARRAY without DT_PREINIT_ARRAYSZ"},
        {DT_STRTAB, DT_STRSZ, 0, "DT_STRTAB without DT_STRSZ"},
        {DT_VERNEED, DT_VERSYM, 0, "DT_VERNEED without DT_VERSYM"},
        {DT_VERDEF, DT_VERSYM, 0, "DT_VERDEF without DT_VERSYM"},
        {DT_SYMTAB, DT_SYMENT, sizeof(Elf64_Sym), "DT_SYMTAB without a DT_SYMENT of 24"},
    };
    for (const Companion& companion : kCompanions) {
      if (!layout_.Has(companion.tag)) continue;
      if (!layout_.Has(companion.needs) ||
          (companion.value != 0 && layout_.Value(companion.needs) != companion.value)) {
        return Damaged(companion.text);
      }
    }
    return Passed();
  }

  // Entries whose address the dynamic loader follows into the image after
  // mapping it, and the entries that give their sizes.
  Check CheckAddresses() {
    struct AddressEntry {
      Elf64_Sxword address_tag;
      Elf64_Sxword size_tag;  // DT_NULL: one byte is checked
      const char* name;
      bool code;  // called, so it must lie in an executable segment
    };
    static constexpr AddressEntry kEntries[] = {
        {DT_INIT, DT_NULL, "DT_INIT", true},
        {DT_FINI, DT_NULL, "DT_FINI", true},
        {DT_INIT_ARRAY, DT_INIT_ARRAYSZ, "DT_INIT_ARRAY", false},
        {DT_FINI_ARRAY, DT_FINI_ARRAYSZ, "DT_FINI_ARRAY", false},
        {DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ, "DT_PREINIT_ARRAY", false},
        {DT_PLTGOT, DT_NULL, "DT_PLTGOT", false},
    };
    for (const AddressEntry& entry : kEntries) {
      if (!layout_.Has(entry.address_tag)) continue;
      const std::uint64_t address = layout_.Value(entry.address_tag);
      const std::uint64_t size = entry.size_tag == DT_NULL ? 1 : layout_.Value(entry.size_tag);
      if (!image_.CoversMemory(address, size)) return Damaged(std::string(entry.name) + " points outside the module");
      if (entry.code && !image_.CoversCode(address, size)) {
        return Damaged(std::string(entry.name) + " points outside the module's code");
      }
    }
    return Passed();
  }

  // The string table, and every dynamic entry that names a string in it.
  Check CheckStrings() {
    if (!layout_.Has(DT_STRTAB)) return Damaged("no dynamic string table");
    auto offset = Table(layout_.Value(DT_STRTAB), layout_.Value(DT_STRSZ), "string table");
    if (!offset) return Check::Failure(offset.error());
    strings_.emplace(file_, *offset, layout_.Value(DT_STRSZ));
    for (const Elf64_Dyn& entry : layout_.dynamic()) {
      const char* user = nullptr;
      switch (entry.d_tag) {
        case DT_NEEDED:
          user = "DT_NEEDED";
          break;
        case DT_SONAME:
          user = "DT_SONAME";
          break;
        case DT_RPATH:
          user = "DT_RPATH";
          break;
        case DT_RUNPATH:
          user = "DT_RUNPATH";
          break;
        case DT_CONFIG:
          user = "DT_CONFIG";
          break;
        case DT_DEPAUDIT:
          user = "DT_DEPAUDIT";
          break;
        case DT_AUDIT:
          user = "DT_AUDIT";
          break;
        default:
          continue;
      }
      auto text = strings_->At(entry.d_un.d_val, user);
      if (!text) return Check::Failure(text.error());
      if (entry.d_tag == DT_NEEDED) facts_.needed_libraries.push_back(std::move(text).value());
    }
    return Passed();
  }

  // The hash tables that symbol lookup walks, and the symbols they index.
  Check CheckSymbols() {
    if (!layout_.Has(DT_SYMTAB)) return Damaged("no dynamic symbol table");
    if (!layout_.Has(DT_GNU_HASH) && !layout_.Has(DT_HASH)) return Damaged("no symbol hash table");
    symbol_count_ = SymbolTableEnd() / sizeof(Elf64_Sym);
    if (symbol_count_ == 0) return Damaged("symbol table outside the module");
    if (layout_.Has(DT_HASH)) {
      if (auto hash = CheckSysvHash(); !hash) return hash;
    }
    if (layout_.Has(DT_GNU_HASH)) {
      if (auto hash = CheckGnuHash(); !hash) return hash;
    }
    auto symbols = Table(layout_.Value(DT_SYMTAB), Bytes(symbol_count_, sizeof(Elf64_Sym)), "symbol table");
    if (!symbols) return Check::Failure(symbols.error());
    own_symbols_.reserve(symbol_count_);
    return ForEachEntry<Elf64_Sym>(file_, *symbols, symbol_count_,
                                   [&](std::uint64_t, const Elf64_Sym& symbol) { return CheckSymbol(symbol); });
  }

  // The dynamic section gives no size for the symbol table: it ends where the
  // next table the dynamic section names begins, or with its segment's file
  // bytes. The hash tables, relocations and versions must keep within it.
  std::uint64_t SymbolTableEnd() const {
    const std::uint64_t start = layout_.Value(DT_SYMTAB);
    std::uint64_t end = image_.FileBytesFrom(start);
    for (Elf64_Sxword tag : {DT_STRTAB, DT_HASH, DT_GNU_HASH, DT_RELA, DT_REL, DT_JMPREL, DT_RELR, DT_VERSYM,
                             DT_VERNEED, DT_VERDEF, DT_INIT_ARRAY, DT_FINI_ARRAY, DT_PREINIT_ARRAY, DT_PLTGOT}) {
      const std::uint64_t address = layout_.Value(tag);
      if (layout_.Has(tag) && address > start && address - start < end) end = address - start;
    }
    return end;
  }

  Check CheckSymbol(const Elf64_Sym& symbol) {
    if (symbol.st_name >= strings_->size()) return Damaged("a symbol's name lies past the string table's end");
    const unsigned binding = ELF64_ST_BIND(symbol.st_info);
    const unsigned type = ELF64_ST_TYPE(symbol.st_info);
    const bool defined = symbol.st_shndx != SHN_UNDEF && symbol.st_shndx != SHN_ABS && type != STT_TLS;
    // The dynamic loader binds a local symbol (the null one among them) to
    // the module itself, and may bind a defined one to it too.
    own_symbols_.push_back(binding == STB_LOCAL || symbol.st_shndx != SHN_UNDEF);
    // A defined symbol's address is handed to whoever looks it up; the
    // dynamic loader calls an indirect function's to learn its address.
    if (defined && type != STT_SECTION && !image_.CoversMemory(symbol.st_value, symbol.st_size)) {
      return Damaged("a symbol lies outside the module");
    }
    if (defined && type == STT_GNU_IFUNC && !image_.CoversCode(symbol.st_value, 1)) {
      return Damaged("an indirect function's resolver lies outside the module's code");
    }
    const bool visible = binding == STB_GLOBAL || binding == STB_WEAK || binding == STB_GNU_UNIQUE;
    const bool hidden =
        ELF64_ST_VISIBILITY(symbol.st_other) == STV_HIDDEN || ELF64_ST_VISIBILITY(symbol.st_other) == STV_INTERNAL;
    if (symbol.st_shndx != SHN_UNDEF && visible && !hidden) {
      auto name = strings_->At(symbol.st_name, "a symbol");
      if (!name) return Check::Failure(name.error());
      facts_.exported_symbols.push_back(std::move(name).value());
    }
    return Passed();
  }

  // DT_HASH: nbucket, nchain, the buckets, the chains; nchain is the number
  // of symbols, and every bucket and chain entry indexes one.
  Check CheckSysvHash() {
    std::uint32_t counts[2];
    auto header = TableOffset(image_, layout_.Value(DT_HASH), sizeof counts, "symbol hash table (DT_HASH)");
    if (!header) return Check::Failure(header.error());
    if (auto read = file_.Read(*header, counts, sizeof counts); !read) return read;
    const std::uint64_t nbucket = counts[0];
    const std::uint64_t nchain = counts[1];
    if (nbucket == 0) return Damaged("symbol hash table (DT_HASH) without buckets");
    const std::uint64_t entries = nbucket + nchain;
    auto table = Table(layout_.Value(DT_HASH), Bytes(entries + 2, 4), "symbol hash table (DT_HASH)");
    if (!table) return Check::Failure(table.error());
    auto indexes = ForEachEntry<std::uint32_t>(file_, *table + 8, entries, [&](std::uint64_t, std::uint32_t index) {
      return index < nchain ? Passed() : Damaged("symbol hash table (DT_HASH) indexes past its symbols");
    });
    if (!indexes) return indexes;
    if (nchain > symbol_count_) return Damaged("symbol hash table (DT_HASH) counts more symbols than the table holds");
    return Passed();
  }

  // DT_GNU_HASH: nbuckets, symoffset, bloom size (a power of two), bloom
  // shift, the bloom words, the buckets, then one chain word for each symbol
  // from symoffset on, the last of each chain marked by its low bit.
  Check CheckGnuHash() {
    const std::uint64_t address = layout_.Value(DT_GNU_HASH);
    std::uint32_t fields[4];
    auto header = TableOffset(image_, address, sizeof fields, "GNU hash table");
    if (!header) return Check::Failure(header.error());
    if (auto read = file_.Read(*header, fields, sizeof fields); !read) return read;
    const std::uint64_t nbuckets = fields[0];
    const std::uint64_t symoffset = fields[1];
    const std::uint64_t bloom_words = fields[2];
    if (nbuckets == 0) return Damaged("GNU hash table without buckets");
    if (!IsPowerOfTwo(bloom_words)) {
      return Damaged("GNU hash table's bloom filter size " + std::to_string(bloom_words) + " is not a power of two");
    }
    const std::uint64_t buckets_at = sizeof fields + bloom_words * 8;
    const std::uint64_t chains_at = buckets_at + nbuckets * 4;
    auto table = Table(address, chains_at, "GNU hash table");
    if (!table) return Check::Failure(table.error());

    std::uint64_t last_start = 0;
    auto buckets =
        ForEachEntry<std::uint32_t>(file_, *table + buckets_at, nbuckets, [&](std::uint64_t, std::uint32_t start) {
          if (start != 0 && start < symoffset) {
            return Damaged("GNU hash bucket before the first hashed symbol");
          }
          last_start = start > last_start ? start : last_start;
          return Passed();
        });
    if (!buckets) return buckets;

    // The chain that starts last ends at the last hashed symbol; the walk is
    // bounded by the segment the chains lie in.
    std::uint64_t count = symoffset;
    if (last_start != 0) {
      const std::uint64_t chain_address = address + chains_at + (last_start - symoffset) * 4;
      const std::uint64_t words = image_.FileBytesFrom(chain_address) / 4;
      auto chain_at = TableOffset(image_, chain_address, words * 4, "GNU hash chain");
      if (!chain_at) return Check::Failure(chain_at.error());
      bool ended = false;
      std::uint32_t batch[64];
      for (std::uint64_t first = 0; first < words && !ended; first += std::size(batch)) {
        const std::uint64_t n = words - first < std::size(batch) ? words - first : std::size(batch);
        if (auto read = file_.Read(*chain_at + first * 4, batch, n * 4); !read) return read;
        for (std::uint64_t i = 0; i < n && !ended; ++i) {
          ended = (batch[i] & 1) != 0;
          count = last_start + first + i + 1;
        }
      }
      if (!ended) return Damaged("GNU hash chain runs past its segment");
      NoteRead(chain_address - (last_start - symoffset) * 4, (count - symoffset) * 4, "GNU hash chain");
    }
    if (count > symbol_count_) return Damaged("GNU hash table indexes past the symbol table");
    return Passed();
  }

  // The version tables: DT_VERSYM has one entry per symbol; the
  // version-need and version-definition records are chains of offsets that
  // the dynamic loader follows until an offset of 0.
  Check CheckVersions() {
    if (layout_.Has(DT_VERNEED)) {
      auto walked = WalkVersionRecords<Elf64_Verneed, Elf64_Vernaux>(DT_VERNEED, DT_VERNEEDNUM, "version needs");
      if (!walked) return walked;
    }
    if (layout_.Has(DT_VERDEF)) {
      auto walked = WalkVersionRecords<Elf64_Verdef, Elf64_Verdaux>(DT_VERDEF, DT_VERDEFNUM, "version definitions");
      if (!walked) return walked;
    }
    if (!layout_.Has(DT_VERSYM)) return Passed();
    // The dynamic loader keeps one slot for each version index the records
    // use (none without records) and finds a symbol's by its DT_VERSYM entry.
    auto versym = Table(layout_.Value(DT_VERSYM), Bytes(symbol_count_, 2), "symbol versions");
    if (!versym) return Check::Failure(versym.error());
    return ForEachEntry<Elf64_Versym>(file_, *versym, symbol_count_, [&](std::uint64_t, Elf64_Versym version) {
      return (version & 0x7fff) <= highest_version_ ? Passed()
                                                    : Damaged("a symbol's version index names no version record");
    });
  }

  template <class Record, class Aux>
  Check WalkVersionRecords(Elf64_Sxword tag, Elf64_Sxword count_tag, const char* what) {
    std::uint64_t address = layout_.Value(tag);
    const std::uint64_t count = layout_.Value(count_tag);
    for (std::uint64_t i = 0;; ++i) {
      if (i == count) return Damaged(std::string(what) + " run past their count");
      Record record;
      auto at = Table(address, sizeof record, what);
      if (!at) return Check::Failure(at.error());
      if (auto read = file_.Read(*at, &record, sizeof record); !read) return read;
      if constexpr (std::is_same_v<Record, Elf64_Verneed>) {
        if (auto named = CheckVersionFile(record.vn_file); !named) return named;
      }
      NoteVersionIndex(record);
      // The dynamic loader follows the auxiliary entries until an offset of
      // 0, whatever the record's count says; the count bounds the walk here.
      std::uint64_t aux_address = address + AuxOffset(record);
      for (std::uint64_t j = 0;; ++j) {
        if (j == AuxCount(record)) return Damaged(std::string(what) + " run past their count");
        Aux aux;
        auto aux_at = Table(aux_address, sizeof aux, what);
        if (!aux_at) return Check::Failure(aux_at.error());
        if (auto read = file_.Read(*aux_at, &aux, sizeof aux); !read) return read;
        if (auto name = strings_->At(AuxName(aux), what); !name) return Check::Failure(name.error());
        NoteVersionIndex(aux);
        if (AuxNext(aux) == 0) break;
        aux_address += AuxNext(aux);
      }
      if (Next(record) == 0) return Passed();
      address += Next(record);
    }
  }

  // A version need names the library that defines its versions; the dynamic
  // loader finds it among the libraries loaded for the module and asserts
  // (ending the process) when it is none of them.
  Check CheckVersionFile(std::uint64_t name_offset) {
    auto name = strings_->At(name_offset, "version needs");
    if (!name) return Check::Failure(name.error());
    for (const std::string& needed : facts_.needed_libraries) {
      if (needed == name.value()) return Passed();
    }
    return Damaged("version needs name '" + name.value() + "', which is not among its needed libraries");
  }

  // A version definition carries its index; a version need, each of its
  // auxiliary entries.
  template <class Entry>
  void NoteVersionIndex(const Entry& entry) {
    std::uint64_t index = 0;
    if constexpr (std::is_same_v<Entry, Elf64_Verdef>) index = entry.vd_ndx & 0x7fffU;
    if constexpr (std::is_same_v<Entry, Elf64_Vernaux>) index = entry.vna_other & 0x7fffU;
    highest_version_ = index > highest_version_ ? index : highest_version_;
  }

  static std::uint64_t AuxOffset(const Elf64_Verneed& record) { return record.vn_aux; }
  static std::uint64_t AuxOffset(const Elf64_Verdef& record) { return record.vd_aux; }
  static std::uint64_t AuxCount(const Elf64_Verneed& record) { return record.vn_cnt; }
  static std::uint64_t AuxCount(const Elf64_Verdef& record) { return record.vd_cnt; }
  static std::uint64_t Next(const Elf64_Verneed& record) { return record.vn_next; }
  static std::uint64_t Next(const Elf64_Verdef& record) { return record.vd_next; }
  static std::uint64_t AuxName(const Elf64_Vernaux& aux) { return aux.vna_name; }
  static std::uint64_t AuxName(const Elf64_Verdaux& aux) { return aux.vda_name; }
  static std::uint64_t AuxNext(const Elf64_Vernaux& aux) { return aux.vna_next; }
  static std::uint64_t AuxNext(const Elf64_Verdaux& aux) { return aux.vda_next; }

  // Every relocation table lies in the file, and every relocation names a
  // symbol of the symbol table and writes within the module's writable
  // segments, clear of the dynamic section and the tables.
  Check CheckRelocations() {
    for (const Elf64_Phdr& segment : layout_.segments()) {
      if (segment.p_type == PT_DYNAMIC) NoteRead(segment.p_vaddr, segment.p_filesz, "dynamic section");
    }
    for (auto [tag, size_tag] :
         {std::pair{DT_RELA, DT_RELASZ}, std::pair{DT_JMPREL, DT_PLTRELSZ}, std::pair{DT_RELR, DT_RELRSZ}}) {
      if (layout_.Has(tag)) NoteRead(layout_.Value(tag), layout_.Value(size_tag), "relocation table");
    }
    MergeLoaderReads();
    if (auto checked = CheckRelaTable(DT_RELA, DT_RELASZ); !checked) return checked;
    if (auto checked = CheckRelaTable(DT_JMPREL, DT_PLTRELSZ); !checked) return checked;
    return CheckRelr();
  }

  Check CheckRelaTable(Elf64_Sxword tag, Elf64_Sxword size_tag) const {
    using Entry = Elf64_Rela;
    if (!layout_.Has(tag)) return Passed();
    const std::uint64_t size = layout_.Value(size_tag);
    if (size % sizeof(Entry) != 0) return Damaged("relocation table size not a whole number of entries");
    auto table = TableOffset(image_, layout_.Value(tag), size, "relocation table");
    if (!table) return Check::Failure(table.error());
    // The dynamic loader takes the first DT_RELACOUNT entries of DT_RELA to be
    // relative relocations, and asserts (ending the process) that they are.
    const std::uint64_t relative = tag == DT_RELA ? layout_.Value(DT_RELACOUNT) : 0;
    return ForEachEntry<Entry>(file_, *table, size / sizeof(Entry), [&](std::uint64_t index, const Entry& entry) {
      if (index < relative && ELF64_R_TYPE(entry.r_info) != R_X86_64_RELATIVE) {
        return Damaged("relocation " + std::to_string(index) + " is counted as relative (DT_RELACOUNT) but is not");
      }
      // The dynamic loader calls the resolver an indirect relocation names.
      if (ELF64_R_TYPE(entry.r_info) == R_X86_64_IRELATIVE &&
          !image_.CoversCode(static_cast<std::uint64_t>(entry.r_addend), 1)) {
        return Damaged("relocation " + std::to_string(index) + " calls a resolver outside the module's code");
      }
      return CheckRelocation(index, ELF64_R_TYPE(entry.r_info), ELF64_R_SYM(entry.r_info), entry.r_offset);
    });
  }

  Check CheckRelocation(std::uint64_t index, std::uint64_t type, std::uint64_t symbol, std::uint64_t target) const {
    // The dynamic loader looks up a relocation's symbol and its version
    // before it looks at the kind, so even an empty relocation must name one.
    if (symbol >= symbol_count_) {
      return Damaged("relocation " + std::to_string(index) + " names symbol " + std::to_string(symbol) +
                     ", past the symbol table");
    }
    if (type == R_X86_64_NONE) return Passed();
    // A thread-local relocation bound to the module itself reads the
    // module's thread-local block; the dynamic loader divides by that block's
    // alignment, 0 when there is none.
    if (IsThreadLocal(type) && own_symbols_[symbol] && !HasThreadLocalBlock()) {
      return Damaged("relocation " + std::to_string(index) +
                     " refers to the module's own thread-local storage, and it has none (no PT_TLS)");
    }
    // A copy relocation copies as many bytes as its symbol says: it belongs in
    // programs, never in a library.
    if (type == R_X86_64_COPY) return Damaged("copy relocation in a shared library");
    const bool four_bytes = type == R_X86_64_32 || type == R_X86_64_32S || type == R_X86_64_PC32 ||
                            type == R_X86_64_DTPOFF32 || type == R_X86_64_TPOFF32 || type == R_X86_64_SIZE32;
    // A TLS descriptor is two words: a function and its argument.
    const std::uint64_t width = four_bytes ? 4 : type == R_X86_64_TLSDESC ? 16 : 8;
    return CheckTarget(index, target, width);
  }

  static bool IsThreadLocal(std::uint64_t type) {
    return type == R_X86_64_DTPMOD64 || type == R_X86_64_DTPOFF64 || type == R_X86_64_TPOFF64 ||
           type == R_X86_64_DTPOFF32 || type == R_X86_64_TPOFF32 || type == R_X86_64_TLSDESC;
  }

  bool HasThreadLocalBlock() const {
    for (const Elf64_Phdr& segment : layout_.segments()) {
      if (segment.p_type == PT_TLS && segment.p_memsz != 0) return true;
    }
    return false;
  }

  // A relocation writes within a writable segment (the dynamic loader does
  // not lift the protection of the others, read-only-after-relocation ones
  // among them), and never over what the dynamic loader reads.
  Check CheckTarget(std::uint64_t index, std::uint64_t target, std::uint64_t width) const {
    if (!image_.CoversWritable(target, width)) {
      if (image_.CoversMemory(target, width)) {
        return Damaged("relocation " + std::to_string(index) + " writes to read-only memory at " + Hex(target));
      }
      return Damaged("relocation " + std::to_string(index) + " writes outside the module, at " + Hex(target));
    }
    // The first merged range that ends after the target; the target lies
    // in the image, so target + width does not overflow.
    const auto after = std::upper_bound(merged_reads_.begin(), merged_reads_.end(), target,
                                        [](std::uint64_t at, const Span& span) { return at < span.end; });
    if (after == merged_reads_.end() || after->start >= target + width) return Passed();
    for (const ReadRange& read : loader_reads_) {
      if (read.length != 0 &&
          (target >= read.start ? target - read.start < read.length : read.start - target < width)) {
        return Damaged("relocation " + std::to_string(index) + " writes at " + Hex(target) + " over the " + read.what +
                       ", which the dynamic loader reads while loading it");
      }
    }
    return Passed();
  }

  // The ranges the dynamic loader reads, sorted and merged, so that each
  // relocation costs a binary search however many version records there are.
  void MergeLoaderReads() {
    std::vector<Span> spans;
    for (const ReadRange& read : loader_reads_) {
      if (read.length == 0) continue;
      spans.push_back({read.start, read.length > UINT64_MAX - read.start ? UINT64_MAX : read.start + read.length});
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    for (const Span& span : spans) {
      if (!merged_reads_.empty() && span.start <= merged_reads_.back().end) {
        merged_reads_.back().end = std::max(merged_reads_.back().end, span.end);
      } else {
        merged_reads_.push_back(span);
      }
    }
  }

  // DT_RELR: an even word is the address of a word to relocate; an odd word
  // is a bitmap of the 63 words that follow the last one named.
  Check CheckRelr() const {
    if (!layout_.Has(DT_RELR)) return Passed();
    const std::uint64_t size = layout_.Value(DT_RELRSZ);
    if (size % sizeof(Elf64_Relr) != 0) return Damaged("relocation table size not a whole number of entries");
    auto table = TableOffset(image_, layout_.Value(DT_RELR), size, "relocation table");
    if (!table) return Check::Failure(table.error());
    std::uint64_t next = 0;
    return ForEachEntry<Elf64_Relr>(file_, *table, size / sizeof(Elf64_Relr),
                                    [&](std::uint64_t index, Elf64_Relr entry) {
                                      if ((entry & 1) == 0) {
                                        next = entry + 8;
                                        return CheckTarget(index, entry, 8);
                                      }
                                      for (std::uint64_t bits = entry >> 1, at = next; bits != 0; bits >>= 1, at += 8) {
                                        if ((bits & 1) != 0) {
                                          if (auto target = CheckTarget(index, at, 8); !target) return target;
                                        }
                                      }
                                      next += std::uint64_t{63} * 8;
                                      return Passed();
                                    });
  }

  const FileReader& file_;
  const ElfLayout& layout_;
  const LoadedImage& image_;
  std::optional<StringTable> strings_;
  std::uint64_t symbol_count_ = 0;
  std::vector<bool> own_symbols_;  // bound to the module itself, by index
  // The address ranges of the dynamic section and the tables the dynamic
  // loader reads while it loads the module.
  struct ReadRange {
    std::uint64_t start, length;
    const char* what;
  };
  std::vector<ReadRange> loader_reads_;
  struct Span {
    std::uint64_t start, end;
  };
  std::vector<Span> merged_reads_;
  std::uint64_t highest_version_ = 0;
  ElfFacts facts_;
};

}  // namespace

std::uint64_t ElfLayout::Value(Elf64_Sxword tag, std::uint64_t fallback) const {
  for (auto entry = dynamic_.rbegin(); entry != dynamic_.rend(); ++entry) {
    if (entry->d_tag == tag) return entry->d_un.d_val;
  }
  return fallback;
}

bool ElfLayout::Has(Elf64_Sxword tag) const {
  for (const Elf64_Dyn& entry : dynamic_) {
    if (entry.d_tag == tag) return true;
  }
  return false;
}

LayoutAnswer ElfLayout::Read(const FileReader& file) {
  ElfLayout layout;
  Elf64_Ehdr& header = layout.header_;
  const std::size_t header_bytes = file.size() < sizeof header ? file.size() : sizeof header;
  if (auto read = file.Read(0, &header, header_bytes); !read) return LayoutAnswer::Failure(read.error());
  if (header_bytes < SELFMAG || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return LayoutAnswer::Failure(NotForThisPlatform("not an ELF file"));
  }
  if (header_bytes < sizeof header) return LayoutAnswer::Failure(DamageText("header cut short"));
  if (auto identity = CheckIdentity(header); !identity) return LayoutAnswer::Failure(identity.error());

  if (header.e_ehsize != sizeof(Elf64_Ehdr) || header.e_phentsize != sizeof(Elf64_Phdr)) {
    return LayoutAnswer::Failure(DamageText("unexpected header sizes"));
  }
  if (header.e_phnum == 0 || header.e_phnum == PN_XNUM) {
    return LayoutAnswer::Failure(DamageText("no program headers"));
  }
  const std::uint64_t header_table_bytes = std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  if (!file.Contains(header.e_phoff, header_table_bytes)) {
    return LayoutAnswer::Failure(DamageText("program headers lie outside the file"));
  }
  layout.segments_.resize(header.e_phnum);
  if (auto read = file.Read(header.e_phoff, layout.segments_.data(), header_table_bytes); !read) {
    return LayoutAnswer::Failure(read.error());
  }
  if (auto checked = CheckSegments(file, layout.segments_, layout.image_); !checked) {
    return LayoutAnswer::Failure(checked.error());
  }
  if (auto checked = CheckSpecialSegments(header, layout.segments_, layout.image_); !checked) {
    return LayoutAnswer::Failure(checked.error());
  }

  // The dynamic loader reads the dynamic section where its address is mapped,
  // not at its file offset: a copy at the offset would be checked in vain.
  const Elf64_Phdr* dynamic = nullptr;
  for (const Elf64_Phdr& segment : layout.segments_) {
    if (segment.p_type != PT_DYNAMIC) continue;
    if (dynamic != nullptr) return LayoutAnswer::Failure(DamageText("more than one dynamic section"));
    dynamic = &segment;
  }
  if (dynamic == nullptr) return LayoutAnswer::Failure(DamageText("no dynamic section"));
  if (dynamic->p_filesz > kMaxDynamicBytes || dynamic->p_filesz < sizeof(Elf64_Dyn)) {
    return LayoutAnswer::Failure(DamageText("implausible dynamic section size"));
  }
  const std::uint64_t mapped_at = layout.image_.FileOffset(dynamic->p_vaddr, dynamic->p_filesz);
  if (mapped_at == UINT64_MAX) {
    return LayoutAnswer::Failure(DamageText("dynamic section outside the loadable segments"));
  }
  // The dynamic loader writes the load address into the entries that hold
  // addresses, in place.
  if (!layout.image_.CoversWritable(dynamic->p_vaddr, dynamic->p_filesz)) {
    return LayoutAnswer::Failure(DamageText("dynamic section in read-only memory"));
  }
  if (mapped_at != dynamic->p_offset) {
    return LayoutAnswer::Failure(DamageText("dynamic section's file offset " + Hex(dynamic->p_offset) +
                                            " is not where its address " + Hex(dynamic->p_vaddr) + " is loaded from, " +
                                            Hex(mapped_at)));
  }
  std::vector<Elf64_Dyn>& entries = layout.dynamic_;
  entries.resize(dynamic->p_filesz / sizeof(Elf64_Dyn));
  if (auto read = file.Read(mapped_at, entries.data(), entries.size() * sizeof(Elf64_Dyn)); !read) {
    return LayoutAnswer::Failure(read.error());
  }
  std::size_t length = 0;
  while (length < entries.size() && entries[length].d_tag != DT_NULL) ++length;
  if (length == entries.size()) return LayoutAnswer::Failure(DamageText("dynamic section not terminated"));
  entries.resize(length);
  return LayoutAnswer::Success(std::move(layout));
}

Result<ElfFacts> ElfLayout::Check(const FileReader& file) const { return LoadingCheck(file, *this).Run(); }

}  // namespace sayhello::internal
