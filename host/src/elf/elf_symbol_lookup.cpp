/*
 * Finds the symbol that an unversioned lookup of a name would reach in a library's dynamic
 * symbols, by walking its GNU or SysV hash table in the image's bytes. FindDefinition picks the
 * table, and a Lookup walks it for one name. Each walk reads through image_.Table, and any read it
 * refuses ends the lookup with no symbol. Both walks pass each candidate index to Matches, which
 * judges the symbol and then compares its name.
 */
#include "elf/elf_symbol_lookup.h"

#include <cstdint>
#include <optional>

namespace sayhello::internal {
namespace {

// Starts at 5381 and takes hash * 33 + byte for each byte, wrapping mod 2^32; for "a" this gives
// 5381 * 33 + 97 = 177670.
std::uint32_t GnuHash(std::string_view name) {
  std::uint32_t hash = 5381;
  for (const char c : name) hash = hash * 33 + static_cast<unsigned char>(c);
  return hash;
}

// Shifts each byte in four bits at a time, then folds the top nibble into bits 4 to 7 and clears
// it, so the result fits in 28 bits; for "a" it is 97.
std::uint32_t SysvHash(std::string_view name) {
  std::uint32_t hash = 0;
  for (const char c : name) {
    hash = (hash << 4) + static_cast<unsigned char>(c);
    const std::uint32_t high = hash & 0xf0000000U;
    hash ^= high >> 24;
    hash &= ~high;
  }
  return hash;
}

class Lookup {
 public:
  Lookup(const ElfImage& image, std::string_view name) : image_(image), name_(name) {}

  // The symbol at index, where it is a definition of the name that an
  // unversioned lookup takes.
  std::optional<Elf64_Sym> Matches(std::uint64_t index) const {
    auto bytes = image_.Table(image_.Value(DT_SYMTAB) + index * sizeof(Elf64_Sym), sizeof(Elf64_Sym), "symbol");
    if (!bytes) return std::nullopt;
    const Elf64_Sym symbol = Entries<Elf64_Sym>(*bytes)[0];
    const unsigned type = ELF64_ST_TYPE(symbol.st_info);
    const unsigned binding = ELF64_ST_BIND(symbol.st_info);
    constexpr unsigned kTypes = (1U << STT_NOTYPE) | (1U << STT_OBJECT) | (1U << STT_FUNC) | (1U << STT_COMMON) |
                                (1U << STT_TLS) | (1U << STT_GNU_IFUNC);
    // Turns away undefined symbols, zero values except for TLS (whose offset may be 0), types
    // outside kTypes, and local bindings.
    if (symbol.st_shndx == SHN_UNDEF || (symbol.st_value == 0 && type != STT_TLS) || ((1U << type) & kTypes) == 0 ||
        (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE)) {
      return std::nullopt;
    }
    // A version made hidden is found only when asked for by name.
    if (image_.Has(DT_VERSYM)) {
      auto version = image_.Table(image_.Value(DT_VERSYM) + index * 2, 2, "symbol version");
      if (!version) return std::nullopt;
      const Elf64_Versym entry = Entries<Elf64_Versym>(*version)[0];
      // Hides only versions 2 and up whose top bit is set; indexes 0 and 1 stay visible even with
      // that bit.
      if ((entry & 0x8000) != 0 && (entry & 0x7fff) >= 2) return std::nullopt;
    }
    auto strings = image_.Table(image_.Value(DT_STRTAB), image_.Value(DT_STRSZ), "string table");
    if (!strings) return std::nullopt;
    auto found = StringTable(*strings).At(symbol.st_name, "symbol");
    if (!found || *found != name_) return std::nullopt;
    return symbol;
  }

  std::optional<Elf64_Sym> ThroughGnuHash() const {
    const std::uint64_t address = image_.Value(DT_GNU_HASH);
    auto header = image_.Table(address, 16, "GNU hash table");
    if (!header) return std::nullopt;
    const Entries<std::uint32_t> fields(*header);
    const std::uint64_t nbuckets = fields[0];
    const std::uint64_t symoffset = fields[1];
    const std::uint64_t bloom_words = fields[2];
    const std::uint32_t shift = fields[3] & 31;  // as a 32-bit shift takes it
    if (nbuckets == 0 || bloom_words == 0) return std::nullopt;
    const std::uint32_t hash = GnuHash(name_);
    // The filter word is picked by hash / 64 mod bloom_words, and both bits must be set: hash % 64
    // and (hash >> shift) % 64. One clear bit proves the name is absent, so no bucket is read.
    auto bloom = image_.Table(address + 16 + (hash / 64 % bloom_words) * 8, 8, "bloom filter");
    if (!bloom) return std::nullopt;
    const std::uint64_t word = Entries<std::uint64_t>(*bloom)[0];
    const std::uint64_t mask = (std::uint64_t{1} << (hash % 64)) | (std::uint64_t{1} << ((hash >> shift) % 64));
    if ((word & mask) != mask) return std::nullopt;
    const std::uint64_t buckets_at = address + 16 + bloom_words * 8;
    auto bucket = image_.Table(buckets_at + (hash % nbuckets) * 4, 4, "bucket");
    if (!bucket) return std::nullopt;
    const std::uint64_t chains_at = buckets_at + nbuckets * 4;
    // The bucket holds the first index of the chain, and 0 means an empty bucket. Chain entries
    // line up with symbols from symoffset on, so an index below it has none.
    for (std::uint64_t index = Entries<std::uint32_t>(*bucket)[0]; index >= symoffset && index != 0; ++index) {
      auto link = image_.Table(chains_at + (index - symoffset) * 4, 4, "chain");
      if (!link) return std::nullopt;
      const std::uint32_t chain_hash = Entries<std::uint32_t>(*link)[0];
      // The low bit of a chain hash marks the chain's end, so the hashes are compared without it.
      if ((chain_hash | 1) == (hash | 1)) {
        if (auto symbol = Matches(index)) return symbol;
      }
      // Stops after the entry that ends the chain, once that entry has been tried.
      if ((chain_hash & 1) != 0) return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<Elf64_Sym> ThroughSysvHash() const {
    const std::uint64_t address = image_.Value(DT_HASH);
    auto header = image_.Table(address, 8, "hash table");
    if (!header) return std::nullopt;
    const std::uint64_t nbucket = Entries<std::uint32_t>(*header)[0];
    const std::uint64_t nchain = Entries<std::uint32_t>(*header)[1];
    if (nbucket == 0) return std::nullopt;
    // The header is nbucket and nchain, then the buckets, then the chain array; chain[index] sits
    // at address + 8 + (nbucket + index) * 4.
    auto bucket = image_.Table(address + 8 + SysvHash(name_) % nbucket * 4, 4, "bucket");
    if (!bucket) return std::nullopt;
    // Each step moves along a chain of nchain entries: no more steps than that.
    std::uint64_t index = Entries<std::uint32_t>(*bucket)[0];
    // The step limit ends a chain that loops back on itself.
    for (std::uint64_t steps = 0; index != STN_UNDEF && steps <= nchain; ++steps) {
      if (auto symbol = Matches(index)) return symbol;
      auto link = image_.Table(address + 8 + (nbucket + index) * 4, 4, "chain");
      if (!link) return std::nullopt;
      index = Entries<std::uint32_t>(*link)[0];
    }
    return std::nullopt;
  }

 private:
  const ElfImage& image_;
  std::string_view name_;
};

}  // namespace

std::optional<Elf64_Sym> FindDefinition(const ElfImage& image, std::string_view name) {
  const Lookup lookup(image, name);
  // A library with a GNU table is searched only through it, even if it also has DT_HASH.
  if (image.Has(DT_GNU_HASH)) return lookup.ThroughGnuHash();
  if (image.Has(DT_HASH)) return lookup.ThroughSysvHash();
  return std::nullopt;
}

}  // namespace sayhello::internal
