/*
 * Reads the DT_RELA, DT_JMPREL and DT_RELR tables into typed views. Table treats an absent tag as
 * an empty table, rejects sizes that are not whole entries (48 bytes of Elf64_Rela is two entries,
 * 50 fails), and bounds the bytes through image.Table. Of returns the first failure.
 */
#include "elf/elf_relocations.h"

namespace sayhello::internal {
namespace {

template <class Entry>
Result<Entries<Entry>> Table(const ElfImage& image, Elf64_Sxword tag, Elf64_Sxword size_tag) {
  if (!image.Has(tag)) return Entries<Entry>();
  const std::uint64_t size = image.Value(size_tag);
  if (size % sizeof(Entry) != 0) return Damaged("relocation table size not a whole number of entries");
  auto bytes = image.Table(image.Value(tag), size, "relocation table");
  if (!bytes) return bytes.failure();
  return Entries<Entry>(*bytes);
}

}  // namespace

Result<RelocationTables> RelocationTables::Of(const ElfImage& image) {
  RelocationTables tables;
  auto rela = Table<Elf64_Rela>(image, DT_RELA, DT_RELASZ);
  if (!rela) return rela.failure();
  auto jmprel = Table<Elf64_Rela>(image, DT_JMPREL, DT_PLTRELSZ);
  if (!jmprel) return jmprel.failure();
  auto relr = Table<Elf64_Relr>(image, DT_RELR, DT_RELRSZ);
  if (!relr) return relr.failure();
  tables.rela_ = *rela;
  tables.jmprel_ = *jmprel;
  tables.relr_ = *relr;
  return tables;
}

}  // namespace sayhello::internal
