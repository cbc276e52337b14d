// The greeter module with one field of what the dynamic loader reads changed,
// note kept: the checks refuse each with its cause, and the loader refuses it
// before any of its code runs, instead of crashing the host inside the dynamic
// loader.
#include <gtest/gtest.h>

#include <sayhello/module_loader.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include <elf.h>
#include <unistd.h>

#include "elf/module_file_check.h"
#include "support/loaded_plugin.h"
#include "support/log_capture.h"
#include "support/module_bytes.h"

namespace sayhello::testing {
namespace {

constexpr std::uint64_t kFarAway = std::uint64_t{1} << 40;

using ModuleImage = ModuleBytes;

// The greeter with its relative relocations packed (DT_RELR).
std::string PackedRelocationsModule() { return std::string(kFixtureDir) + "/packed_relocations_module.so"; }

// SayHelloPlugin's address, and the address its relocation sets its first
// word to: its virtual table's first entry.
std::uint64_t PluginAddress(const ModuleImage& m) { return m.Get<Elf64_Sym>(m.Symbol("SayHelloPlugin")).st_value; }
std::uint64_t PluginTable(const ModuleImage& m) {
  return static_cast<std::uint64_t>(m.Get<Elf64_Rela>(m.RelocationAt(PluginAddress(m))).r_addend);
}

// Turns the relocation at file offset at into one of type naming symbol,
// where DT_RELACOUNT no longer counts it as relative.
void Retype(ModuleImage& m, std::uint64_t at, std::uint64_t symbol, std::uint32_t type) {
  m.SetDynamicValue(DT_RELACOUNT, 0);
  m.Set<std::uint64_t>(at + offsetof(Elf64_Rela, r_info), ELF64_R_INFO(symbol, type));
}

// The index of the dynamic symbol named name.
std::uint64_t SymbolIndex(const ModuleImage& m, std::string_view name) {
  return (m.Symbol(name) - m.OffsetOf(m.DynamicValue(DT_SYMTAB))) / sizeof(Elf64_Sym);
}

// Makes the dynamic symbol named name a definition of type in section
// index section, at value.
void Define(ModuleImage& m, std::string_view name, unsigned type, std::uint16_t section, std::uint64_t value) {
  const std::uint64_t at = m.Symbol(name);
  m.Set<unsigned char>(at + offsetof(Elf64_Sym, st_info), ELF64_ST_INFO(STB_GLOBAL, type));
  m.Set<std::uint16_t>(at + offsetof(Elf64_Sym, st_shndx), section);
  m.Set<std::uint64_t>(at + offsetof(Elf64_Sym, st_value), value);
}

// Sets SayHelloPlugin's first word by a relocation naming the symbol name,
// which is made a definition of type in section at the plugin's table.
void SetPluginWordBySymbol(ModuleImage& m, std::string_view name, unsigned type, std::uint16_t section) {
  const std::uint64_t at = m.RelocationAt(PluginAddress(m));
  Define(m, name, type, section, PluginTable(m));
  Retype(m, at, SymbolIndex(m, name), R_X86_64_64);
  m.Set<std::int64_t>(at + offsetof(Elf64_Rela, r_addend), 0);
}

std::string NotASayHello(const std::string& what) {
  return "its SayHelloPlugin is not a SayHello object (" + what + "): define it at global scope";
}

// A loadable segment of size file bytes at offset, mapped read-only at
// address (one page when size is 0).
Elf64_Phdr ReadOnlyLoad(std::uint64_t address, std::uint64_t offset, std::uint64_t size) {
  Elf64_Phdr load{};
  load.p_type = PT_LOAD;
  load.p_flags = PF_R;
  load.p_offset = offset;
  load.p_vaddr = load.p_paddr = address;
  load.p_filesz = size;
  load.p_memsz = size != 0 ? size : 0x1000;
  load.p_align = 0x1000;
  return load;
}

struct Damage {
  const char* label;
  std::function<void(ModuleImage&)> apply;
  std::string cause;                 // must appear in the message
  std::string module = kPluginPath;  // the module damaged
  friend void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.label; }
};

class DamagedModuleTest : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedModuleTest, IsRefusedWithItsCause) {
  ModuleImage image(GetParam().module);
  GetParam().apply(image);

  const auto checked = internal::CheckModuleBytes(image.view(), internal::kThisHost);

  ASSERT_FALSE(checked) << "a damaged module passed the checks";
  EXPECT_NE(checked.error().find(GetParam().cause), std::string::npos) << checked.error();
}

INSTANTIATE_TEST_SUITE_P(
    Fields, DamagedModuleTest,
    ::testing::Values(
        // Relocations: where they write, which symbol they name, where they lie.
        Damage{"RelocationTargetOutsideModule",
               [](ModuleImage& m) { m.Set<std::uint64_t>(m.Relocation(R_X86_64_RELATIVE), kFarAway); },
               "writes outside the module, at 0x10000000000"},
        Damage{"RelocationTargetInReadOnlyText",
               [](ModuleImage& m) { m.Set<std::uint64_t>(m.Relocation(R_X86_64_RELATIVE), m.DynamicValue(DT_INIT)); },
               "writes to read-only memory"},
        Damage{"RelocationTargetInReadOnlyRelroRange",
               [](ModuleImage& m) {
                 const std::uint64_t relro = m.SegmentHeader(PT_GNU_RELRO);
                 m.Set<std::uint64_t>(relro + offsetof(Elf64_Phdr, p_vaddr), m.DynamicValue(DT_INIT));
                 m.Set<std::uint64_t>(relro + offsetof(Elf64_Phdr, p_memsz), 16);
                 m.Set<std::uint64_t>(m.Relocation(R_X86_64_RELATIVE), m.DynamicValue(DT_INIT));
               },
               "writes to read-only memory"},
        // The dynamic loader reads the dynamic section and the tables while
        // it relocates: a relocation must not change them.
        Damage{"RelocationTargetInDynamicSection",
               [](ModuleImage& m) {
                 const Elf64_Phdr dynamic = m.Segment(PT_DYNAMIC);
                 m.Set<std::uint64_t>(
                     m.Relocation(R_X86_64_RELATIVE),
                     dynamic.p_vaddr + (m.DynamicEntry(DT_SYMTAB) - dynamic.p_offset) + offsetof(Elf64_Dyn, d_un));
               },
               "over the dynamic section, which the dynamic loader reads while loading it"},
        Damage{"RelocationTargetInWritableSymbolTable",
               [](ModuleImage& m) {
                 const std::uint64_t flags = m.SegmentHeader(PT_LOAD) + offsetof(Elf64_Phdr, p_flags);
                 m.Set<std::uint32_t>(flags, m.Get<std::uint32_t>(flags) | PF_W);
                 m.Set<std::uint64_t>(m.Relocation(R_X86_64_RELATIVE), m.DynamicValue(DT_SYMTAB) + sizeof(Elf64_Sym));
               },
               "over the symbol table, which the dynamic loader reads while loading it"},
        Damage{"RelocationSymbolPastSymbolTable",
               [](ModuleImage& m) {
                 m.Set<std::uint64_t>(m.Relocation(R_X86_64_GLOB_DAT) + offsetof(Elf64_Rela, r_info),
                                      ELF64_R_INFO(0xffffff, R_X86_64_GLOB_DAT));
               },
               "names symbol 16777215, past the symbol table"},
        Damage{"EmptyRelocationSymbolPastSymbolTable",
               [](ModuleImage& m) {
                 m.Set<std::uint64_t>(m.Relocation(R_X86_64_GLOB_DAT) + offsetof(Elf64_Rela, r_info),
                                      ELF64_R_INFO(0xffffff, R_X86_64_NONE));
               },
               "names symbol 16777215, past the symbol table"},
        // The dynamic loader divides by the alignment of the thread-local
        // block a relocation of the module's own refers to.
        Damage{"ThreadLocalRelocationWithoutThreadLocalBlock",
               [](ModuleImage& m) {
                 m.Set<std::uint64_t>(m.Relocation(R_X86_64_GLOB_DAT) + offsetof(Elf64_Rela, r_info),
                                      ELF64_R_INFO(0, R_X86_64_TPOFF64));
               },
               "refers to the module's own thread-local storage, and it has none (no PT_TLS)"},
        Damage{"RelocationTablePastFile",
               [](ModuleImage& m) { m.SetDynamicValue(DT_RELASZ, sizeof(Elf64_Rela) * kFarAway); },
               "relocation table outside the module"},
        Damage{"TextRelocations", [](ModuleImage& m) { m.AddDynamicEntry(DT_TEXTREL, 0); },
               "has text relocations (DT_TEXTREL)"},
        // A filter's empty name makes the dynamic loader take the host program
        // for the library it filters, and assert while undoing the load.
        Damage{"FilterWithEmptyName", [](ModuleImage& m) { m.AddDynamicEntry(DT_FILTER, 0); },
               "is a filter library (DT_FILTER or DT_AUXILIARY)"},
        Damage{"AuxiliaryFilter", [](ModuleImage& m) { m.AddDynamicEntry(DT_AUXILIARY, m.DynamicValue(DT_RUNPATH)); },
               "is a filter library (DT_FILTER or DT_AUXILIARY)"},
        Damage{"RelativeCountOverOtherRelocations",
               [](ModuleImage& m) { m.SetDynamicValue(DT_RELACOUNT, m.DynamicValue(DT_RELASZ) / sizeof(Elf64_Rela)); },
               "is counted as relative (DT_RELACOUNT) but is not"},
        // The dynamic loader reads that many relocations on past the table.
        Damage{
            "RelativeCountBeyondTheTable",
            [](ModuleImage& m) { m.SetDynamicValue(DT_RELACOUNT, m.DynamicValue(DT_RELASZ) / sizeof(Elf64_Rela) + 1); },
            "more than DT_RELA holds"},
        // Tables whose size the dynamic loader takes from an entry it does not
        // ask is there.
        Damage{"RelocationTableWithoutSize",
               [](ModuleImage& m) { m.Set<Elf64_Sxword>(m.DynamicEntry(DT_RELASZ), DT_LOOS); },
               "DT_RELA without DT_RELASZ"},
        Damage{"PltRelocationKindWithoutTable",
               [](ModuleImage& m) { m.Set<Elf64_Sxword>(m.DynamicEntry(DT_JMPREL), DT_LOOS); },
               "DT_PLTREL without DT_JMPREL"},
        Damage{"InitialiserArrayWithoutSize",
               [](ModuleImage& m) { m.Set<Elf64_Sxword>(m.DynamicEntry(DT_INIT_ARRAYSZ), DT_LOOS); },
               "DT_INIT_ARRAY without DT_INIT_ARRAYSZ"},
        Damage{"VersionRecordsWithoutSymbolVersions",
               [](ModuleImage& m) { m.Set<Elf64_Sxword>(m.DynamicEntry(DT_VERSYM), DT_LOOS); },
               "DT_VERNEED without DT_VERSYM"},
        // Strings: every offset into the string table ends within DT_STRSZ.
        Damage{"NeededNamePastStringTable",
               [](ModuleImage& m) { m.SetDynamicValue(DT_NEEDED, m.DynamicValue(DT_STRSZ) + 16); },
               "DT_NEEDED names a string past the string table's end"},
        Damage{"RunpathPastStringTable",
               [](ModuleImage& m) { m.SetDynamicValue(DT_RUNPATH, m.DynamicValue(DT_STRSZ)); },
               "DT_RUNPATH names a string past the string table's end"},
        Damage{"StringTablePastFile", [](ModuleImage& m) { m.SetDynamicValue(DT_STRSZ, kFarAway); },
               "string table outside the module"},
        Damage{"SymbolNamePastStringTable",
               [](ModuleImage& m) {
                 m.Set<std::uint32_t>(m.OffsetOf(m.DynamicValue(DT_SYMTAB)) + sizeof(Elf64_Sym), 0x7fffffff);
               },
               "a symbol's name lies past the string table's end"},
        // The GNU hash table that symbol lookup walks.
        Damage{"HugeGnuHashBloomFilter",
               [](ModuleImage& m) { m.Set<std::uint32_t>(m.OffsetOf(m.DynamicValue(DT_GNU_HASH)) + 8, 1U << 30); },
               "GNU hash table outside the module"},
        Damage{"GnuHashBloomSizeNotAPowerOfTwo",
               [](ModuleImage& m) { m.Set<std::uint32_t>(m.OffsetOf(m.DynamicValue(DT_GNU_HASH)) + 8, 3); },
               "bloom filter size 3 is not a power of two"},
        // The dynamic loader finds a symbol through the hash table: one its
        // bloom filter rules out is as good as absent.
        Damage{"BloomFilterRulesOutThePlugin",
               [](ModuleImage& m) {
                 const std::uint64_t hash = m.OffsetOf(m.DynamicValue(DT_GNU_HASH));
                 for (std::uint64_t word = 0; word < m.Get<std::uint32_t>(hash + 8); ++word) {
                   m.Set<std::uint64_t>(hash + 16 + word * 8, 0);
                 }
               },
               "it does not export SayHelloPlugin"},
        Damage{"GnuHashWithoutBuckets",
               [](ModuleImage& m) { m.Set<std::uint32_t>(m.OffsetOf(m.DynamicValue(DT_GNU_HASH)), 0); },
               "GNU hash table without buckets"},
        Damage{"RelrTableOutsideFile",
               [](ModuleImage& m) {
                 m.AddDynamicEntry(DT_RELR, kFarAway);
                 m.AddDynamicEntry(DT_RELRSZ, sizeof(Elf64_Relr));
                 m.AddDynamicEntry(DT_RELRENT, sizeof(Elf64_Relr));
               },
               "relocation table outside the module"},
        // Symbols, their versions, and the arrays of initialisers.
        Damage{
            "SymbolOutsideImage",
            [](ModuleImage& m) { m.Set<std::uint64_t>(m.DefinedSymbol() + offsetof(Elf64_Sym, st_value), kFarAway); },
            "a symbol lies outside the module"},
        Damage{"VersionNeedsOutsideFile", [](ModuleImage& m) { m.SetDynamicValue(DT_VERNEED, kFarAway); },
               "version needs outside the module"},
        Damage{"VersionNeedsNameNoNeededLibrary",
               [](ModuleImage& m) {
                 m.Set<std::uint32_t>(m.OffsetOf(m.DynamicValue(DT_VERNEED)) + offsetof(Elf64_Verneed, vn_file),
                                      static_cast<std::uint32_t>(m.DynamicValue(DT_RUNPATH)));
               },
               "version needs name '$ORIGIN/..', which is not among its needed libraries"},
        Damage{"VersionIndexWithoutVersionRecords",
               [](ModuleImage& m) { m.Set<Elf64_Sxword>(m.DynamicEntry(DT_VERNEED), DT_LOOS); },
               "a symbol's version index names no version record"},
        // Code the dynamic loader calls must lie in an executable segment.
        Damage{"InitialiserOutsideCode", [](ModuleImage& m) { m.SetDynamicValue(DT_INIT, m.DynamicValue(DT_SYMTAB)); },
               "DT_INIT points outside the module's code"},
        Damage{"IndirectRelocationResolverOutsideCode",
               [](ModuleImage& m) {
                 const std::uint64_t at = m.Relocation(R_X86_64_GLOB_DAT);
                 m.Set<std::uint64_t>(at + offsetof(Elf64_Rela, r_info), ELF64_R_INFO(0, R_X86_64_IRELATIVE));
                 m.Set<std::uint64_t>(at + offsetof(Elf64_Rela, r_addend), m.DynamicValue(DT_SYMTAB));
               },
               "calls a resolver outside the module's code"},
        Damage{"IndirectFunctionResolverOutsideCode",
               [](ModuleImage& m) {
                 const std::uint64_t at = m.DefinedSymbol();
                 m.Set<unsigned char>(at + offsetof(Elf64_Sym, st_info), ELF64_ST_INFO(STB_GLOBAL, STT_GNU_IFUNC));
                 m.Set<std::uint64_t>(at + offsetof(Elf64_Sym, st_value), m.DynamicValue(DT_SYMTAB));
                 m.Set<std::uint64_t>(at + offsetof(Elf64_Sym, st_size), 1);
               },
               "an indirect function's resolver lies outside the module's code"},
        Damage{"InitialiserArrayOutsideImage", [](ModuleImage& m) { m.SetDynamicValue(DT_INIT_ARRAY, kFarAway); },
               "DT_INIT_ARRAY points outside the module"},
        // Segments, and what the dynamic loader uses through the mapped image.
        Damage{"UnreadableLoadableSegment",
               [](ModuleImage& m) {
                 const std::uint64_t flags = m.SegmentHeader(PT_LOAD) + offsetof(Elf64_Phdr, p_flags);
                 m.Set<std::uint32_t>(flags, m.Get<std::uint32_t>(flags) & ~std::uint32_t{PF_R});
               },
               "is not readable"},
        Damage{"InterpreterPastFile", [](ModuleImage& m) { m.RetypeSpareSegment(PT_INTERP, 0, kFarAway); },
               "extends past the end of the file"},
        Damage{"TooManyLoadableSegments",
               [](ModuleImage& m) { m.GrowProgramHeaders(ReadOnlyLoad(0x100000, 0, 0), 80, 0x1000); },
               "more than 64 loadable segments"},
        Damage{"ProgramHeaderSegmentOutsideImage",
               [](ModuleImage& m) { m.RetypeSpareSegment(PT_PHDR, kFarAway, 9 * sizeof(Elf64_Phdr)); },
               "program header table (PT_PHDR) outside the loaded image"},
        Damage{"HugeRelroRange",
               [](ModuleImage& m) {
                 m.Set<std::uint64_t>(m.SegmentHeader(PT_GNU_RELRO) + offsetof(Elf64_Phdr, p_memsz), kFarAway);
               },
               "(PT_GNU_RELRO) outside the loaded image"},
        Damage{"ThreadLocalTemplateOutsideImage", [](ModuleImage& m) { m.RetypeSpareSegment(PT_TLS, kFarAway, 64); },
               "(PT_TLS) outside the loaded image"},
        Damage{"ThreadLocalTemplateWithoutAlignment",
               [](ModuleImage& m) {
                 m.RetypeSpareSegment(PT_TLS, m.Segment(PT_GNU_RELRO).p_vaddr, 16);
                 m.Set<std::uint64_t>(m.SegmentHeader(PT_GNU_EH_FRAME) + offsetof(Elf64_Phdr, p_align), 0);
               },
               "thread-local storage template (PT_TLS) with an alignment of 0"},
        Damage{"ExecutableStack",
               [](ModuleImage& m) {
                 const std::uint64_t flags = m.SegmentHeader(PT_GNU_STACK) + offsetof(Elf64_Phdr, p_flags);
                 m.Set<std::uint32_t>(flags, m.Get<std::uint32_t>(flags) | PF_X);
               },
               "asks for an executable stack (PT_GNU_STACK with X)"},
        Damage{"NoStackSegment", [](ModuleImage& m) { m.Set<std::uint32_t>(m.SegmentHeader(PT_GNU_STACK), PT_NULL); },
               "asks for an executable stack (no PT_GNU_STACK)"},
        Damage{"DynamicSectionInReadOnlyMemory",
               [](ModuleImage& m) {
                 const Elf64_Ehdr& ehdr = m.original().header();
                 for (std::uint64_t i = 0; i < ehdr.e_phnum; ++i) {
                   const std::uint64_t flags = ehdr.e_phoff + i * sizeof(Elf64_Phdr) + offsetof(Elf64_Phdr, p_flags);
                   m.Set<std::uint32_t>(flags, m.Get<std::uint32_t>(flags) & ~std::uint32_t{PF_W});
                 }
               },
               "dynamic section in read-only memory"},
        // The dynamic section is read where it is loaded, not at its offset:
        // a good copy at p_offset must not vouch for the mapped one.
        Damage{"DynamicSectionDecoyAtFileOffset",
               [](ModuleImage& m) {
                 const std::uint64_t at = m.SegmentHeader(PT_DYNAMIC);
                 const auto dynamic = m.Get<Elf64_Phdr>(at);
                 const std::uint64_t decoy = m.bytes().size();
                 m.bytes() += m.bytes().substr(dynamic.p_offset, dynamic.p_filesz);
                 m.Set<std::uint64_t>(at + offsetof(Elf64_Phdr, p_offset), decoy);
                 m.SetDynamicValue(DT_NEEDED, kFarAway);  // in the mapped copy only
               },
               "dynamic section's file offset"},
        Damage{"NoteSegmentLoadedFromElsewhere",
               [](ModuleImage& m) {
                 m.Set<std::uint64_t>(m.SegmentHeader(PT_NOTE) + offsetof(Elf64_Phdr, p_memsz), kFarAway);
               },
               "note segment's address is not where its file offset says it is"},
        // Notes: 65,534 program headers, all but the greeter's own PT_NOTE
        // headers over one 64 KiB block, are refused at once.
        Damage{"ManyNoteSegmentsOverOneBlock",
               [](ModuleImage& m) {
                 // One 64 KiB block, loaded by a segment of its own.
                 const std::uint64_t offset = m.bytes().size();
                 const Elf64_Phdr block = ReadOnlyLoad(0x100000 + offset % 0x1000, offset, std::uint64_t{64} * 1024);
                 m.bytes().append(block.p_filesz, '\0');
                 m.Set(m.SegmentHeader(PT_GNU_EH_FRAME), block);
                 Elf64_Phdr note = block;
                 note.p_type = PT_NOTE;
                 note.p_align = 4;
                 m.GrowProgramHeaders(note, 65534);
               },
               "note segments larger than 64 KiB in all"},
        // SayHelloPlugin: a read-only SayHello object whose first word is set
        // to a table of the module whose first entry is set to its code.
        Damage{"PluginTypedAsAFunction",
               [](ModuleImage& m) {
                 m.Set<unsigned char>(m.Symbol("SayHelloPlugin") + offsetof(Elf64_Sym, st_info),
                                      ELF64_ST_INFO(STB_GLOBAL, STT_FUNC));
               },
               NotASayHello("it is a function")},
        Damage{"PluginAtAnAbsoluteAddress",
               [](ModuleImage& m) {
                 m.Set<std::uint16_t>(m.Symbol("SayHelloPlugin") + offsetof(Elf64_Sym, st_shndx), SHN_ABS);
               },
               NotASayHello("it is an absolute symbol, outside the module")},
        Damage{
            "PluginOfAnotherSize",
            [](ModuleImage& m) { m.Set<std::uint64_t>(m.Symbol("SayHelloPlugin") + offsetof(Elf64_Sym, st_size), 16); },
            NotASayHello("it is 16 bytes, and a SayHello is 8")},
        // The dynamic loader protects the range's pages it covers whole: one
        // that ends just past the plugin leaves its page writable.
        Damage{"PluginOnARelroPageNotCoveredWhole",
               [](ModuleImage& m) {
                 const std::uint64_t relro = m.SegmentHeader(PT_GNU_RELRO);
                 m.Set<std::uint64_t>(relro + offsetof(Elf64_Phdr, p_memsz),
                                      PluginAddress(m) + 8 - m.Segment(PT_GNU_RELRO).p_vaddr);
               },
               NotASayHello("it stays writable once loaded")},
        // Of two ranges, the dynamic loader protects the last one.
        Damage{"PluginInTheFirstOfTwoRelroRanges",
               [](ModuleImage& m) {
                 const Elf64_Phdr relro = m.Segment(PT_GNU_RELRO);
                 m.RetypeSpareSegment(PT_GNU_RELRO, relro.p_vaddr, relro.p_memsz);
                 m.Set<std::uint64_t>(m.SegmentHeader(PT_GNU_RELRO) + offsetof(Elf64_Phdr, p_memsz), 8);
               },
               NotASayHello("it stays writable once loaded")},
        Damage{"PluginWordNotRelocated",
               [](ModuleImage& m) { Retype(m, m.RelocationAt(PluginAddress(m)), 0, R_X86_64_NONE); },
               NotASayHello("its first word is not the address of a virtual table of the module")},
        Damage{"PluginWordSetOutsideTheModule",
               [](ModuleImage& m) {
                 m.Set<std::uint64_t>(m.RelocationAt(PluginAddress(m)) + offsetof(Elf64_Rela, r_addend), kFarAway);
               },
               NotASayHello("its first word is not the address of a virtual table of the module")},
        Damage{"PluginWordSetToAnotherLibrarysSymbol",
               [](ModuleImage& m) {
                 Retype(m, m.RelocationAt(PluginAddress(m)), SymbolIndex(m, "__cxa_finalize"), R_X86_64_64);
               },
               NotASayHello("its first word is not the address of a virtual table of the module")},
        // A relocation naming a symbol sets the word to its value where the
        // module defines it, but not to a thread-local offset or an absolute
        // value. (The one that names another library's is above.)
        Damage{"PluginWordSetToAThreadLocalSymbol",
               [](ModuleImage& m) {
                 const auto section = m.Get<Elf64_Sym>(m.Symbol("SayHelloPlugin")).st_shndx;
                 SetPluginWordBySymbol(m, "_ITM_registerTMCloneTable", STT_TLS, section);
               },
               NotASayHello("its first word is not the address of a virtual table of the module")},
        Damage{"PluginWordSetToAnAbsoluteSymbol",
               [](ModuleImage& m) { SetPluginWordBySymbol(m, "_ITM_registerTMCloneTable", STT_OBJECT, SHN_ABS); },
               NotASayHello("its first word is not the address of a virtual table of the module")},
        // The dynamic loader applies relocations in order: the last one that
        // writes over the word decides what it holds.
        Damage{"PluginWordOverwrittenByALaterRelocation",
               [](ModuleImage& m) {
                 m.Set<std::uint64_t>(m.Relocation(R_X86_64_GLOB_DAT) + offsetof(Elf64_Rela, r_offset),
                                      PluginAddress(m));
               },
               NotASayHello("its first word is not the address of a virtual table of the module")},
        Damage{"PluginWordHalfOverwrittenByALaterRelocation",
               [](ModuleImage& m) {
                 const std::uint64_t at = m.Relocation(R_X86_64_GLOB_DAT);
                 m.Set<std::uint64_t>(at + offsetof(Elf64_Rela, r_offset), PluginAddress(m) + 4);
                 m.Set<std::uint64_t>(at + offsetof(Elf64_Rela, r_info), ELF64_R_INFO(0, R_X86_64_32));
               },
               NotASayHello("its first word is not the address of a virtual table of the module")},
        Damage{"PluginWordHalfOverwrittenFromBefore",
               [](ModuleImage& m) {
                 m.Set<std::uint64_t>(m.Relocation(R_X86_64_GLOB_DAT) + offsetof(Elf64_Rela, r_offset),
                                      PluginAddress(m) - 4);
               },
               NotASayHello("its first word is not the address of a virtual table of the module")},
        Damage{"VirtualTableEntrySetToData",
               [](ModuleImage& m) {
                 m.Set<std::uint64_t>(m.RelocationAt(PluginTable(m)) + offsetof(Elf64_Rela, r_addend),
                                      m.DynamicValue(DT_SYMTAB));
               },
               NotASayHello("its virtual table's first entry is not code of the module")},
        // Packed relative relocations add the word the file holds where they
        // write.
        Damage{"PackedPluginWordSetOutsideTheModule",
               [](ModuleImage& m) { m.Set<std::uint64_t>(m.OffsetOf(PluginAddress(m)), kFarAway); },
               NotASayHello("its first word is not the address of a virtual table of the module"),
               PackedRelocationsModule()},
        // A second packed relocation of the word adds the load address twice.
        Damage{"PackedPluginWordRelocatedTwice",
               [](ModuleImage& m) {
                 // The last entry becomes an address, the plugin's, which an
                 // entry before it names already.
                 const std::uint64_t size = m.DynamicValue(DT_RELRSZ);
                 ASSERT_GE(size, 2 * sizeof(Elf64_Relr));
                 m.Set<Elf64_Relr>(m.OffsetOf(m.DynamicValue(DT_RELR)) + size - sizeof(Elf64_Relr), PluginAddress(m));
               },
               NotASayHello("its first word is not the address of a virtual table of the module"),
               PackedRelocationsModule()},
        Damage{"PackedVirtualTableEntrySetToData",
               [](ModuleImage& m) {
                 const auto table = m.Get<std::uint64_t>(m.OffsetOf(PluginAddress(m)));
                 m.Set<std::uint64_t>(m.OffsetOf(table), m.DynamicValue(DT_SYMTAB));
               },
               NotASayHello("its virtual table's first entry is not code of the module"), PackedRelocationsModule()}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.label); });

// The modules the table damages take the checks as they are.
TEST(DamagedModuleTest, TheModulesDamagedPassUndamaged) {
  for (const std::string& module : {std::string(kPluginPath), PackedRelocationsModule()}) {
    const ModuleImage image(module);
    const auto checked = internal::CheckModuleBytes(image.view(), internal::kThisHost);
    EXPECT_TRUE(checked) << module << ": " << checked.error();
  }
}

// The loader runs these checks on the file it reads, before the dynamic
// loader sees it: a damaged file is refused naming file and cause, and none of
// its code runs.
TEST(DamagedModuleFileTest, IsRefusedBeforeAnyOfItsCodeRuns) {
  ModuleImage image(kPluginPath);
  image.Set<std::uint64_t>(image.Relocation(R_X86_64_RELATIVE), kFarAway);
  char path[] = "/tmp/sayhello-damaged-XXXXXX.so";
  const int fd = mkstemps(path, 3);
  ASSERT_GE(fd, 0);
  close(fd);
  image.WriteTo(path);
  const LogCapture capture;

  const LoadResult loaded = LoadModule(path);
  const Result<void> checked = CheckModuleFile(path);
  unlink(path);

  ASSERT_FALSE(loaded) << "a damaged module was loaded";
  const std::string expected =
      "cannot load module '" + std::string(path) +
      "': damaged or truncated ELF file (relocation 0 writes outside the module, at 0x10000000000)";
  EXPECT_EQ(loaded.error(), expected);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), expected);
  EXPECT_EQ(capture.Bytes(), "") << "code of a refused module ran";
}

// A file whose size promises more than a read gives (a kernel attribute file
// here) is refused with the real cause.
TEST(ShortReadTest, NamesTheCause) {
  const char* path = "/sys/kernel/profiling";
  if (access(path, R_OK) != 0) GTEST_SKIP() << path << " is not readable here";
  const Result<void> checked = CheckModuleFile(path);
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().find("cannot read: the file was cut short while being checked"), std::string::npos)
      << checked.error();
}

}  // namespace
}  // namespace sayhello::testing
