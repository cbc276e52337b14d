// The symbol table and the hash tables that symbol lookup walks.
#include <utility>

#include "elf/elf_table_checks.h"

namespace sayhello::internal {
namespace {

// The dynamic section gives no size for the symbol table: it ends where the
// next table the dynamic section names begins, or with its segment's file
// bytes. The hash tables, relocations and versions must keep within it.
std::uint64_t SymbolTableBytes(const ElfImage& image) {
  const std::uint64_t start = image.Value(DT_SYMTAB);
  std::uint64_t end = image.BytesFrom(start).size();
  for (Elf64_Sxword tag : {DT_STRTAB, DT_HASH, DT_GNU_HASH, DT_RELA, DT_REL, DT_JMPREL, DT_RELR, DT_VERSYM, DT_VERNEED,
                           DT_VERDEF, DT_INIT_ARRAY, DT_FINI_ARRAY, DT_PREINIT_ARRAY, DT_PLTGOT}) {
    const std::uint64_t address = image.Value(tag);
    if (image.Has(tag) && address > start && address - start < end) end = address - start;
  }
  return end;
}

// DT_HASH: nbucket, nchain, the buckets, the chains; nchain is the number of
// symbols, and every bucket and chain entry indexes one.
Result<void> CheckSysvHash(const ElfImage& image, std::uint64_t symbol_count, LoaderReads& reads) {
  const char* const what = "symbol hash table (DT_HASH)";
  auto header = image.Table(image.Value(DT_HASH), 8, what);
  if (!header) return header.failure();
  const Entries<std::uint32_t> counts(*header);
  const std::uint64_t nbucket = counts[0];
  const std::uint64_t nchain = counts[1];
  if (nbucket == 0) return Damaged("symbol hash table (DT_HASH) without buckets");
  const std::uint64_t entries = nbucket + nchain;
  auto table = reads.Table(image, image.Value(DT_HASH), SaturatingBytes(entries + 2, 4), what);
  if (!table) return table.failure();
  const Entries<std::uint32_t> indexes(table->subspan(8));
  for (std::uint64_t i = 0; i < indexes.size(); ++i) {
    if (indexes[i] >= nchain) return Damaged("symbol hash table (DT_HASH) indexes past its symbols");
  }
  if (nchain > symbol_count) return Damaged("symbol hash table (DT_HASH) counts more symbols than the table holds");
  return Passed();
}

// DT_GNU_HASH: nbuckets, symoffset, bloom size (a power of two), bloom shift,
// the bloom words, the buckets, then one chain word for each symbol from
// symoffset on, the last of each chain marked by its low bit.
Result<void> CheckGnuHash(const ElfImage& image, std::uint64_t symbol_count, LoaderReads& reads) {
  const std::uint64_t address = image.Value(DT_GNU_HASH);
  auto header = image.Table(address, 16, "GNU hash table");
  if (!header) return header.failure();
  const Entries<std::uint32_t> fields(*header);
  const std::uint64_t nbuckets = fields[0];
  const std::uint64_t symoffset = fields[1];
  const std::uint64_t bloom_words = fields[2];
  if (nbuckets == 0) return Damaged("GNU hash table without buckets");
  if (bloom_words == 0 || (bloom_words & (bloom_words - 1)) != 0) {
    return Damaged("GNU hash table's bloom filter size " + std::to_string(bloom_words) + " is not a power of two");
  }
  const std::uint64_t buckets_at = 16 + bloom_words * 8;
  const std::uint64_t chains_at = buckets_at + nbuckets * 4;
  auto table = reads.Table(image, address, chains_at, "GNU hash table");
  if (!table) return table.failure();

  const Entries<std::uint32_t> buckets(table->subspan(buckets_at));
  std::uint64_t last_start = 0;
  for (std::uint64_t i = 0; i < buckets.size(); ++i) {
    const std::uint64_t start = buckets[i];
    if (start != 0 && start < symoffset) return Damaged("GNU hash bucket before the first hashed symbol");
    last_start = start > last_start ? start : last_start;
  }

  // The chain that starts last ends at the last hashed symbol; the walk is
  // bounded by the segment the chains lie in.
  std::uint64_t count = symoffset;
  if (last_start != 0) {
    const std::uint64_t chain_address = address + chains_at + (last_start - symoffset) * 4;
    const std::uint64_t words = image.BytesFrom(chain_address).size() / 4;
    auto chain_bytes = image.Table(chain_address, words * 4, "GNU hash chain");
    if (!chain_bytes) return chain_bytes.failure();
    const Entries<std::uint32_t> chain(*chain_bytes);
    bool ended = false;
    for (std::uint64_t i = 0; i < chain.size() && !ended; ++i) {
      ended = (chain[i] & 1) != 0;
      count = last_start + i + 1;
    }
    if (!ended) return Damaged("GNU hash chain runs past its segment");
    reads.Note(chain_address - (last_start - symoffset) * 4, (count - symoffset) * 4, "GNU hash chain");
  }
  if (count > symbol_count) return Damaged("GNU hash table indexes past the symbol table");
  return Passed();
}

Result<void> CheckSymbol(const ElfImage& image, const StringTable& strings, const Elf64_Sym& symbol, SymbolTable& table,
                         std::vector<std::string>* exports) {
  if (symbol.st_name >= strings.size()) return Damaged("a symbol's name lies past the string table's end");
  const unsigned binding = ELF64_ST_BIND(symbol.st_info);
  const unsigned type = ELF64_ST_TYPE(symbol.st_info);
  const bool defined = symbol.st_shndx != SHN_UNDEF && symbol.st_shndx != SHN_ABS && type != STT_TLS;
  // The dynamic loader binds a local symbol (the null one among them) to the
  // library itself, and may bind a defined one to it too.
  table.own.push_back(binding == STB_LOCAL || symbol.st_shndx != SHN_UNDEF);
  // A defined symbol's address is handed to whoever looks it up; the dynamic
  // loader calls an indirect function's to learn its address.
  if (defined && type != STT_SECTION && !image.CoversMemory(symbol.st_value, symbol.st_size)) {
    return Damaged("a symbol lies outside the module");
  }
  if (defined && type == STT_GNU_IFUNC && !image.CoversCode(symbol.st_value, 1)) {
    return Damaged("an indirect function's resolver lies outside the module's code");
  }
  const bool visible = binding == STB_GLOBAL || binding == STB_WEAK || binding == STB_GNU_UNIQUE;
  const bool hidden =
      ELF64_ST_VISIBILITY(symbol.st_other) == STV_HIDDEN || ELF64_ST_VISIBILITY(symbol.st_other) == STV_INTERNAL;
  if (symbol.st_shndx != SHN_UNDEF && visible && !hidden) {
    // Others look it up by this name.
    auto name = strings.At(symbol.st_name, "a symbol");
    if (!name) return name.failure();
    if (exports != nullptr) exports->emplace_back(*name);
  }
  return Passed();
}

}  // namespace

Result<SymbolTable> CheckSymbols(const ElfImage& image, const StringTable& strings, LoaderReads& reads,
                                 std::vector<std::string>* exports) {
  if (!image.Has(DT_SYMTAB)) return Damaged("no dynamic symbol table");
  if (!image.Has(DT_GNU_HASH) && !image.Has(DT_HASH)) return Damaged("no symbol hash table");
  SymbolTable table;
  table.count = SymbolTableBytes(image) / sizeof(Elf64_Sym);
  if (table.count == 0) return Damaged("symbol table outside the module");
  if (image.Has(DT_HASH)) {
    if (auto hash = CheckSysvHash(image, table.count, reads); !hash) return hash.failure();
  }
  if (image.Has(DT_GNU_HASH)) {
    if (auto hash = CheckGnuHash(image, table.count, reads); !hash) return hash.failure();
  }
  auto bytes =
      reads.Table(image, image.Value(DT_SYMTAB), SaturatingBytes(table.count, sizeof(Elf64_Sym)), "symbol table");
  if (!bytes) return bytes.failure();
  const Entries<Elf64_Sym> symbols(*bytes);
  table.own.reserve(symbols.size());
  for (std::uint64_t i = 0; i < symbols.size(); ++i) {
    if (auto checked = CheckSymbol(image, strings, symbols[i], table, exports); !checked) return checked.failure();
  }
  return table;
}

}  // namespace sayhello::internal
