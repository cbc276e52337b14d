#include "elf/elf_loading_check.h"

#include <utility>

#include "elf/elf_table_checks.h"
#include "elf/search_path.h"

namespace sayhello::internal {
namespace {

// Entries the dynamic loader takes only together with others, which it then
// reads without asking whether they are there. x86-64 relocations are all of
// the kind with addends (Elf64_Rela); DT_REL tables are never read.
Result<void> CheckCompanions(const ElfImage& image) {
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
    if (!image.Has(companion.tag)) continue;
    if (!image.Has(companion.needs) || (companion.value != 0 && image.Value(companion.needs) != companion.value)) {
      return Damaged(companion.text);
    }
  }
  return Passed();
}

// Entries whose address the dynamic loader follows into the image after
// mapping it, and the entries that give their sizes.
Result<void> CheckAddresses(const ElfImage& image) {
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
    if (!image.Has(entry.address_tag)) continue;
    const std::uint64_t address = image.Value(entry.address_tag);
    const std::uint64_t size = entry.size_tag == DT_NULL ? 1 : image.Value(entry.size_tag);
    if (!image.CoversMemory(address, size)) return Damaged(std::string(entry.name) + " points outside the module");
    if (entry.code && !image.CoversCode(address, size)) {
      return Damaged(std::string(entry.name) + " points outside the module's code");
    }
  }
  return Passed();
}

// Who names a string of the string table among the dynamic entries; nullptr
// for an entry that names none.
const char* StringUser(Elf64_Sxword tag) {
  switch (tag) {
    case DT_NEEDED:
      return "DT_NEEDED";
    case DT_SONAME:
      return "DT_SONAME";
    case DT_RPATH:
      return "DT_RPATH";
    case DT_RUNPATH:
      return "DT_RUNPATH";
    case DT_CONFIG:
      return "DT_CONFIG";
    case DT_DEPAUDIT:
      return "DT_DEPAUDIT";
    case DT_AUDIT:
      return "DT_AUDIT";
    default:
      return nullptr;
  }
}

// The string table, and every dynamic entry that names a string in it: the
// needed libraries and the search path are taken along.
Result<StringTable> CheckStrings(const ElfImage& image, LoaderReads& reads, ElfFacts& facts) {
  if (!image.Has(DT_STRTAB)) return Damaged("no dynamic string table");
  auto bytes = reads.Table(image, image.Value(DT_STRTAB), image.Value(DT_STRSZ), "string table");
  if (!bytes) return bytes.failure();
  const StringTable strings(*bytes);
  std::string_view runpath;
  std::string_view rpath;
  for (const Elf64_Dyn& entry : image.dynamic()) {
    const char* user = StringUser(entry.d_tag);
    if (user == nullptr) continue;
    auto text = strings.At(entry.d_un.d_val, user);
    if (!text) return text.failure();
    if (entry.d_tag == DT_NEEDED) facts.needed_libraries.emplace_back(*text);
    if (entry.d_tag == DT_RUNPATH) runpath = *text;
    if (entry.d_tag == DT_RPATH) rpath = *text;
  }
  // The dynamic loader ignores DT_RPATH where there is a DT_RUNPATH.
  facts.search_path_is_runpath = image.Has(DT_RUNPATH);
  facts.search_path = facts.search_path_is_runpath ? runpath : rpath;
  facts.no_default_libraries = (image.Value(DT_FLAGS_1) & DF_1_NODEFLIB) != 0;
  return strings;
}

// The dynamic loader finds a needed library named with $ORIGIN relative to
// the name it opened the library by, which for checked bytes handed over by
// their descriptor is /proc/self/fd: it would look for the library there and
// find nothing, and no library loaded first answers to that name.
Result<void> CheckNeedsByName(const ElfFacts& facts) {
  for (const std::string& needed : facts.needed_libraries) {
    if (!NamesOrigin(needed)) continue;
    return Failure(FailureKind::kIncompatible,
                   "needs '" + needed +
                       "' by a path from its own folder, which the loader cannot give the dynamic loader; "
                       "name the library alone (DT_NEEDED) and put $ORIGIN in the run path (DT_RUNPATH) instead");
  }
  return Passed();
}

}  // namespace

Result<ElfFacts> CheckLoading(const ElfImage& image, bool gather_exports) {
  if (image.Has(DT_TEXTREL) || (image.Value(DT_FLAGS) & DF_TEXTREL) != 0) {
    return Failure(FailureKind::kDamaged, "has text relocations (DT_TEXTREL), which would make its code writable");
  }
  // A filter hands the lookup of its symbols to other libraries, which the
  // dynamic loader loads for it out of the usual order (an empty name makes
  // the host program itself one); a module has no reason to be one.
  if (image.Has(DT_FILTER) || image.Has(DT_AUXILIARY)) {
    return Failure(
        FailureKind::kDamaged,
        "is a filter library (DT_FILTER or DT_AUXILIARY), whose symbols would be looked up in other libraries");
  }
  if (auto companions = CheckCompanions(image); !companions) return companions.failure();
  if (auto addresses = CheckAddresses(image); !addresses) return addresses.failure();

  ElfFacts facts;
  LoaderReads reads;
  auto strings = CheckStrings(image, reads, facts);
  if (!strings) return strings.failure();
  auto symbols = CheckSymbols(image, *strings, reads, gather_exports ? &facts.exported_symbols : nullptr);
  if (!symbols) return symbols.failure();
  if (auto versions = CheckVersions(image, *strings, symbols->count, facts.needed_libraries, reads); !versions) {
    return versions.failure();
  }
  if (auto relocations = CheckRelocations(image, *symbols, reads); !relocations) return relocations.failure();
  if (auto needs = CheckNeedsByName(facts); !needs) return needs.failure();

  facts.immediate_binding =
      image.Has(DT_BIND_NOW) || (image.Value(DT_FLAGS) & DF_BIND_NOW) != 0 || (image.Value(DT_FLAGS_1) & DF_1_NOW) != 0;
  for (const Elf64_Phdr& segment : image.segments()) {
    facts.relro = facts.relro || segment.p_type == PT_GNU_RELRO;
  }
  facts.non_executable_stack = true;  // ElfImage refuses the others
  return facts;
}

Result<ElfFacts> ReadNeeds(const ElfImage& image) {
  ElfFacts facts;
  LoaderReads reads;
  if (auto strings = CheckStrings(image, reads, facts); !strings) return strings.failure();
  return facts;
}

}  // namespace sayhello::internal
