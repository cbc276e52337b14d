// The greeter module with one field of what the dynamic loader reads changed,
// note kept: the checks refuse each with its cause, and the loader refuses it
// before any of its code runs, instead of crashing the host inside the dynamic
// loader.
#include <gtest/gtest.h>

#include <sayhello/module_loader.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <elf.h>
#include <unistd.h>

#include "elf/module_file.h"
#include "elf/module_file_check.h"
#include "support/loaded_plugin.h"
#include "support/log_capture.h"
#include "support/module_bytes.h"
#include "support/scratch_folder.h"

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

// Moves the module's first GLOB_DAT relocation to address, as one of type.
void MoveGlobDat(ModuleImage& m, std::uint64_t address, std::uint32_t type) {
  const std::uint64_t at = m.Relocation(R_X86_64_GLOB_DAT);
  const auto symbol = ELF64_R_SYM(m.Get<Elf64_Rela>(at).r_info);
  m.Set<std::uint64_t>(at + offsetof(Elf64_Rela, r_offset), address);
  m.Set<std::uint64_t>(at + offsetof(Elf64_Rela, r_info), ELF64_R_INFO(symbol, type));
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

// A thread-local storage template of 16 bytes at the start of the
// read-only-after-relocation range, with one field of its header set.
Damage ThreadLocalBlockWith(const char* label, std::size_t field, std::uint64_t value) {
  return {label,
          [field, value](ModuleImage& m) {
            m.RetypeSpareSegment(PT_TLS, m.Segment(PT_GNU_RELRO).p_vaddr, 16);
            m.SetSegmentField<std::uint64_t>(PT_GNU_EH_FRAME, 0, field, value);
          },
          "(PT_TLS) outside the loaded image or implausible"};
}

class DamagedModuleTest : public ::testing::TestWithParam<Damage> {};

// The checks of the whole file, and of the file as the loader reads it: in
// steps, only as far as the dynamic loader reads; both refuse it alike.
TEST_P(DamagedModuleTest, IsRefusedWithItsCause) {
  ModuleImage image(GetParam().module);
  GetParam().apply(image);
  const ScratchFolder folder;
  const std::string path = folder / "damaged.so";
  image.WriteTo(path);

  const auto checked = internal::CheckModuleBytes(image.view(), internal::kThisHost);
  const Result<void> read = CheckModuleFile(path);

  ASSERT_FALSE(checked) << "a damaged module passed the checks";
  EXPECT_NE(checked.error().find(GetParam().cause), std::string::npos) << checked.error();
  ASSERT_FALSE(read) << "passed the checks as the loader reads it";
  EXPECT_EQ(read.error(), "cannot load module '" + path + "': " + checked.error());
}

// Drops the first count relocations of DT_RELA (relative ones) from it and
// gives their file offset, for a row to write a table of its own there.
std::uint64_t TakeFirstRelocations(ModuleImage& m, std::uint64_t count) {
  const std::uint64_t table = m.DynamicValue(DT_RELA);
  m.SetDynamicValue(DT_RELA, table + count * sizeof(Elf64_Rela));
  m.SetDynamicValue(DT_RELASZ, m.DynamicValue(DT_RELASZ) - count * sizeof(Elf64_Rela));
  m.SetDynamicValue(DT_RELACOUNT, m.DynamicValue(DT_RELACOUNT) - count);
  return m.OffsetOf(table);
}

// Writes words, one after the other, from the file offset at.
template <class Words>
void WriteWords(ModuleImage& m, std::uint64_t at, const Words& words) {
  for (const auto word : words) {
    using Word = std::remove_const_t<decltype(word)>;
    m.Set<Word>(at, word);
    at += sizeof(Word);
  }
}

// The address of file offset at, in the first loadable segment (where the
// relocations are).
std::uint64_t AddressOf(const ModuleImage& m, std::uint64_t at) {
  return at - m.Segment(PT_LOAD).p_offset + m.Segment(PT_LOAD).p_vaddr;
}

// A DT_RELR table of words, size bytes long (the words' own size unless
// given), where the first two relocations of DT_RELA were.
void AddRelrTable(ModuleImage& m, std::initializer_list<std::uint64_t> words, std::uint64_t size = 0) {
  const std::uint64_t at = TakeFirstRelocations(m, 2);
  ASSERT_LE(words.size() * sizeof(Elf64_Relr), 2 * sizeof(Elf64_Rela));
  WriteWords(m, at, words);
  m.AddDynamicEntry(DT_RELR, AddressOf(m, at));
  m.AddDynamicEntry(DT_RELRSZ, size != 0 ? size : words.size() * sizeof(Elf64_Relr));
  m.AddDynamicEntry(DT_RELRENT, sizeof(Elf64_Relr));
}

// A symbol hash table (DT_HASH) of words, beside the GNU one, where the first
// relocations of DT_RELA were: nbucket, nchain, the buckets, the chains.
void AddSysvHash(ModuleImage& m, const std::vector<std::uint32_t>& words) {
  const std::uint64_t relocations = (words.size() * 4 + sizeof(Elf64_Rela) - 1) / sizeof(Elf64_Rela);
  ASSERT_LE(relocations, m.DynamicValue(DT_RELACOUNT));
  const std::uint64_t at = TakeFirstRelocations(m, relocations);
  WriteWords(m, at, words);
  m.AddDynamicEntry(DT_HASH, AddressOf(m, at));
}

// The highest version index the greeter's version needs records give (which
// libraries and versions it needs, each compiler and its flags decide).
Elf64_Half HighestVersionIndex(const ModuleImage& m) {
  Elf64_Half highest = 1;  // the indexes 0 and 1 are the local and global ones
  std::uint64_t need = m.OffsetOf(m.DynamicValue(DT_VERNEED));
  for (std::uint64_t needs = m.DynamicValue(DT_VERNEEDNUM); needs > 0; --needs) {
    const auto record = m.Get<Elf64_Verneed>(need);
    std::uint64_t aux = need + record.vn_aux;
    for (Elf64_Half names = record.vn_cnt; names > 0; --names) {
      const auto name = m.Get<Elf64_Vernaux>(aux);
      highest = std::max<Elf64_Half>(highest, name.vna_other & 0x7fff);
      aux += name.vna_next;
    }
    need += record.vn_next;
  }
  return highest;
}

// The file offset of the greeter's compatibility note's header.
std::uint64_t CompatibilityNote(const ModuleImage& m) {
  const Elf64_Phdr notes = m.Segment(PT_NOTE);
  const std::size_t name = m.bytes().find(std::string("SayHello") + '\0', notes.p_offset);
  EXPECT_NE(name, std::string::npos);
  return name - sizeof(Elf64_Nhdr);
}

// The greeter's GNU hash table has two buckets and a bloom filter of one
// word; the last of its symbols, SayHelloPlugin, is the one hashed and
// defined.
std::uint64_t GnuHashField(const ModuleImage& m, std::uint64_t word) {
  return m.OffsetOf(m.DynamicValue(DT_GNU_HASH)) + word * 4;
}
constexpr std::uint64_t kSymoffset = 1, kFirstBucket = 6;  // words of the GNU hash table (bloom: words 4 and 5)
// How many symbols the greeter has: those before the first hashed one (how
// many, each compiler and its start files decide), then SayHelloPlugin.
std::uint32_t Symbols(const ModuleImage& m) { return m.Get<std::uint32_t>(GnuHashField(m, kSymoffset)) + 1; }

// Where the module's memory ends, as an address.
std::uint64_t MemoryEnd(const ModuleImage& m) {
  std::uint64_t end = 0;
  for (const Elf64_Phdr& segment : m.original().segments()) {
    if (segment.p_type == PT_LOAD) end = std::max(end, segment.p_vaddr + segment.p_memsz);
  }
  return end;
}

// The loadable segment whose file bytes hold address: where they end, as an
// address.
std::uint64_t FileBytesEnd(const ModuleImage& m, std::uint64_t address) {
  return address + m.original().BytesFrom(address).size();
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
        // Within the file, but one byte past its segment's file bytes: what
        // the dynamic loader finds there is whatever else is mapped.
        Damage{"StringTableOneBytePastItsSegment",
               [](ModuleImage& m) {
                 const std::uint64_t table = m.DynamicValue(DT_STRTAB);
                 m.SetDynamicValue(DT_STRSZ, FileBytesEnd(m, table) - table + 1);
               },
               "string table outside the module"},
        // The greeter's run path is the table's last string.
        Damage{"RunpathRunsPastStringTable",
               [](ModuleImage& m) { m.SetDynamicValue(DT_STRSZ, m.DynamicValue(DT_RUNPATH) + 1); },
               "DT_RUNPATH names a string that runs past the string table"},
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
        Damage{"GnuHashBucketBeforeTheFirstHashedSymbol",
               [](ModuleImage& m) { m.Set<std::uint32_t>(GnuHashField(m, kFirstBucket + 1), Symbols(m) - 2); },
               "GNU hash bucket before the first hashed symbol"},
        // The chain, its words unchanged, now ends one symbol past the table.
        Damage{"GnuHashChainOneSymbolPastTheTable",
               [](ModuleImage& m) {
                 const std::uint32_t symbols = Symbols(m);
                 m.Set<std::uint32_t>(GnuHashField(m, kSymoffset), symbols);
                 m.Set<std::uint32_t>(GnuHashField(m, kFirstBucket + 1), symbols);
               },
               "GNU hash table indexes past the symbol table"},
        Damage{"GnuHashBucketsRunningPastTheirSegment",
               [](ModuleImage& m) {
                 const std::uint64_t hash = m.DynamicValue(DT_GNU_HASH);
                 const std::uint64_t buckets = hash + kFirstBucket * 4;
                 m.Set<std::uint32_t>(GnuHashField(m, 0),
                                      static_cast<std::uint32_t>((FileBytesEnd(m, hash) - buckets) / 4 + 1));
               },
               "GNU hash table outside the module"},
        // A DT_HASH table beside the GNU one: nbucket, nchain (the symbols),
        // the buckets, the chains.
        Damage{"SysvHashWithoutBuckets",
               [](ModuleImage& m) { AddSysvHash(m, {0, Symbols(m), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); },
               "symbol hash table (DT_HASH) without buckets"},
        Damage{"SysvHashIndexingPastItsSymbols",
               [](ModuleImage& m) { AddSysvHash(m, {1, Symbols(m), Symbols(m), 0, 0, 0, 0, 0, 0, 0, 0, 0}); },
               "symbol hash table (DT_HASH) indexes past its symbols"},
        Damage{"SysvHashCountingOneSymbolMoreThanTheTable",
               [](ModuleImage& m) {
                 // One bucket, the last symbol's; its chain ends there (a 0
                 // for each of the symbols counted).
                 const std::uint32_t symbols = Symbols(m);
                 std::vector<std::uint32_t> words{1, symbols + 1, symbols - 1};
                 words.resize(words.size() + symbols + 1, 0);
                 AddSysvHash(m, words);
               },
               "symbol hash table (DT_HASH) counts more symbols than the table holds"},
        Damage{"SysvHashRunningPastItsSegment",
               [](ModuleImage& m) {
                 const std::uint64_t end = FileBytesEnd(m, m.DynamicValue(DT_RELA));
                 // nbucket, nchain and the bucket fit; the chains run one word past.
                 const std::uint32_t symbols = Symbols(m);
                 const std::uint64_t hash = end - (3 + symbols - 1) * std::uint64_t{4};
                 WriteWords(m, m.OffsetOf(hash), std::initializer_list<std::uint32_t>{1, symbols, symbols - 1});
                 m.AddDynamicEntry(DT_HASH, hash);
               },
               "symbol hash table (DT_HASH) outside the module"},
        Damage{"RelrTableOutsideFile",
               [](ModuleImage& m) {
                 m.AddDynamicEntry(DT_RELR, kFarAway);
                 m.AddDynamicEntry(DT_RELRSZ, sizeof(Elf64_Relr));
                 m.AddDynamicEntry(DT_RELRENT, sizeof(Elf64_Relr));
               },
               "relocation table outside the module"},
        Damage{"RelrTableRunningPastItsSegment",
               [](ModuleImage& m) {
                 const std::uint64_t table = m.DynamicValue(DT_RELA);
                 AddRelrTable(m, {m.DynamicValue(DT_PLTGOT)}, FileBytesEnd(m, table) - table + sizeof(Elf64_Relr));
               },
               "relocation table outside the module"},
        Damage{"RelrTableSizeNotAWholeNumberOfWords",
               [](ModuleImage& m) { AddRelrTable(m, {m.DynamicValue(DT_PLTGOT)}, sizeof(Elf64_Relr) + 4); },
               "relocation table size not a whole number of entries"},
        // An even word is an address to relocate; an odd one a bitmap of the
        // words after the last address.
        Damage{"RelrAddressOutsideTheModule", [](ModuleImage& m) { AddRelrTable(m, {kFarAway}); },
               "writes outside the module, at 0x10000000000"},
        Damage{"RelrBitmapReachingPastTheModule",
               [](ModuleImage& m) {
                 AddRelrTable(m, {MemoryEnd(m) - sizeof(Elf64_Relr), 0b11});
               },
               "writes outside the module"},
        Damage{"RelocationTableSizeNotAWholeNumberOfEntries",
               [](ModuleImage& m) { m.SetDynamicValue(DT_RELASZ, m.DynamicValue(DT_RELASZ) - 1); },
               "relocation table size not a whole number of entries"},
        Damage{"RelocationEntriesOfAnotherSize", [](ModuleImage& m) { m.SetDynamicValue(DT_RELAENT, 16); },
               "DT_RELA without a DT_RELAENT of 24"},
        // Symbols, their versions, and the arrays of initialisers.
        Damage{
            "SymbolOutsideImage",
            [](ModuleImage& m) { m.Set<std::uint64_t>(m.DefinedSymbol() + offsetof(Elf64_Sym, st_value), kFarAway); },
            "a symbol lies outside the module"},
        Damage{"SymbolNameOneBytePastStringTable",
               [](ModuleImage& m) {
                 m.Set<std::uint32_t>(m.OffsetOf(m.DynamicValue(DT_SYMTAB)) + sizeof(Elf64_Sym),
                                      static_cast<std::uint32_t>(m.DynamicValue(DT_STRSZ)));
               },
               "a symbol's name lies past the string table's end"},
        Damage{"SymbolOneBytePastTheModule",
               [](ModuleImage& m) {
                 m.Set<std::uint64_t>(m.DefinedSymbol() + offsetof(Elf64_Sym, st_value), MemoryEnd(m) - 8);
                 m.Set<std::uint64_t>(m.DefinedSymbol() + offsetof(Elf64_Sym, st_size), 9);
               },
               "a symbol lies outside the module"},
        Damage{"SymbolTableOutsideTheModule", [](ModuleImage& m) { m.SetDynamicValue(DT_SYMTAB, kFarAway); },
               "symbol table outside the module"},
        Damage{"VersionNeedsOutsideFile", [](ModuleImage& m) { m.SetDynamicValue(DT_VERNEED, kFarAway); },
               "version needs outside the module"},
        Damage{"VersionNeedsNameNoNeededLibrary",
               [](ModuleImage& m) {
                 m.Set<std::uint32_t>(m.OffsetOf(m.DynamicValue(DT_VERNEED)) + offsetof(Elf64_Verneed, vn_file),
                                      static_cast<std::uint32_t>(m.DynamicValue(DT_RUNPATH)));
               },
               "version needs name '$ORIGIN/..', which is not among its needed libraries"},
        Damage{"VersionNeedsPastTheirCount",
               [](ModuleImage& m) { m.SetDynamicValue(DT_VERNEEDNUM, m.DynamicValue(DT_VERNEEDNUM) - 1); },
               "version needs run past their count"},
        Damage{"VersionNeedNamesPastItsCount",
               [](ModuleImage& m) {
                 m.Set<std::uint16_t>(m.OffsetOf(m.DynamicValue(DT_VERNEED)) + offsetof(Elf64_Verneed, vn_cnt), 0);
               },
               "version needs run past their count"},
        Damage{"VersionNeedRecordRunningPastItsSegment",
               [](ModuleImage& m) {
                 const std::uint64_t end = FileBytesEnd(m, m.DynamicValue(DT_VERNEED));
                 m.SetDynamicValue(DT_VERNEED, end - sizeof(Elf64_Verneed) + 1);
               },
               "version needs outside the module"},
        Damage{"VersionNameOneBytePastStringTable",
               [](ModuleImage& m) {
                 const std::uint64_t record = m.OffsetOf(m.DynamicValue(DT_VERNEED));
                 m.Set<std::uint32_t>(record + m.Get<Elf64_Verneed>(record).vn_aux + offsetof(Elf64_Vernaux, vna_name),
                                      static_cast<std::uint32_t>(m.DynamicValue(DT_STRSZ)));
               },
               "version needs names a string past the string table's end"},
        Damage{"SymbolVersionsOneBytePastTheirSegment",
               [](ModuleImage& m) {
                 const std::uint64_t end = FileBytesEnd(m, m.DynamicValue(DT_VERSYM));
                 m.SetDynamicValue(DT_VERSYM, end - Symbols(m) * sizeof(Elf64_Versym) + 1);
               },
               "symbol versions outside the module"},
        Damage{"SymbolVersionIndexOnePastTheRecords",
               [](ModuleImage& m) {
                 m.Set<Elf64_Versym>(m.OffsetOf(m.DynamicValue(DT_VERSYM)) + sizeof(Elf64_Versym),
                                     static_cast<Elf64_Versym>(HighestVersionIndex(m) + 1));
               },
               "a symbol's version index names no version record"},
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
        Damage{"InitialiserArrayOneBytePastTheModule",
               [](ModuleImage& m) {
                 m.SetDynamicValue(DT_INIT_ARRAYSZ, MemoryEnd(m) - m.DynamicValue(DT_INIT_ARRAY) + 1);
               },
               "DT_INIT_ARRAY points outside the module"},
        // The ELF header.
        Damage{"ProgramHeaderEntriesOfAnotherSize",
               [](ModuleImage& m) { m.Set<std::uint16_t>(offsetof(Elf64_Ehdr, e_phentsize), 32); },
               "unexpected header sizes"},
        Damage{"HeaderOfAnotherSize", [](ModuleImage& m) { m.Set<std::uint16_t>(offsetof(Elf64_Ehdr, e_ehsize), 52); },
               "unexpected header sizes"},
        Damage{"NoProgramHeaders", [](ModuleImage& m) { m.Set<std::uint16_t>(offsetof(Elf64_Ehdr, e_phnum), 0); },
               "no program headers"},
        // PN_XNUM: the count would be in the first section header, which the
        // dynamic loader does not read.
        Damage{"ProgramHeaderCountInTheSectionHeaders",
               [](ModuleImage& m) { m.Set<std::uint16_t>(offsetof(Elf64_Ehdr, e_phnum), PN_XNUM); },
               "no program headers"},
        Damage{"HeaderOneByteShort", [](ModuleImage& m) { m.bytes().resize(sizeof(Elf64_Ehdr) - 1); },
               "header cut short"},
        // Segments, and what the dynamic loader uses through the mapped image.
        Damage{"LoadableSegmentOneBytePastTheFile",
               [](ModuleImage& m) {
                 m.SetSegmentField<std::uint64_t>(PT_LOAD, 3, offsetof(Elf64_Phdr, p_filesz),
                                                  m.bytes().size() - m.Segment(PT_LOAD, 3).p_offset + 1);
               },
               "segment 3 extends past the end of the file"},
        Damage{"InterpreterStartingPastTheFile",
               [](ModuleImage& m) {
                 m.RetypeSpareSegment(PT_INTERP, 0, 1);
                 m.SetSegmentField<std::uint64_t>(PT_GNU_EH_FRAME, 0, offsetof(Elf64_Phdr, p_offset),
                                                  m.bytes().size() + 1);
               },
               "extends past the end of the file"},
        Damage{"LoadableSegmentWithAFileByteMoreThanMemory",
               [](ModuleImage& m) {
                 const std::uint64_t at = m.SegmentHeader(PT_LOAD);
                 m.Set<std::uint64_t>(at + offsetof(Elf64_Phdr, p_filesz), m.Get<Elf64_Phdr>(at).p_memsz + 1);
               },
               "has more file bytes than memory"},
        Damage{"LoadableSegmentWrappingAroundTheAddressSpace",
               [](ModuleImage& m) {
                 m.SetSegmentField<std::uint64_t>(PT_LOAD, 3, offsetof(Elf64_Phdr, p_memsz),
                                                  UINT64_MAX - m.Segment(PT_LOAD, 3).p_vaddr + 1);
               },
               "wraps around the address space"},
        Damage{
            "LoadableSegmentAlignedToANonPowerOfTwo",
            [](ModuleImage& m) { m.SetSegmentField<std::uint64_t>(PT_LOAD, 0, offsetof(Elf64_Phdr, p_align), 0x1001); },
            "segment 0 is misaligned"},
        Damage{"LoadableSegmentOffsetOffItsAlignment",
               [](ModuleImage& m) {
                 m.SetSegmentField<std::uint64_t>(PT_LOAD, 1, offsetof(Elf64_Phdr, p_offset),
                                                  m.Segment(PT_LOAD, 1).p_offset + 8);
               },
               "segment 1 is misaligned"},
        Damage{"LoadableSegmentsOverlappingByOneByte",
               [](ModuleImage& m) {
                 m.SetSegmentField<std::uint64_t>(PT_LOAD, 0, offsetof(Elf64_Phdr, p_memsz),
                                                  m.Segment(PT_LOAD, 1).p_vaddr - m.Segment(PT_LOAD, 0).p_vaddr + 1);
               },
               "loadable segments out of order or overlapping"},
        Damage{"NoLoadableSegment",
               [](ModuleImage& m) {
                 for (std::size_t i = 0; i < 4; ++i)
                   m.SetSegmentField<std::uint32_t>(PT_LOAD, i, offsetof(Elf64_Phdr, p_type), PT_NULL);
               },
               "no loadable segment"},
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
        Damage{"ProgramHeaderSegmentRunningPastItsSegment",
               [](ModuleImage& m) { m.RetypeSpareSegment(PT_PHDR, FileBytesEnd(m, 0) - 8, 9 * sizeof(Elf64_Phdr)); },
               "program header table (PT_PHDR) outside the loaded image"},
        Damage{"HugeRelroRange",
               [](ModuleImage& m) {
                 m.Set<std::uint64_t>(m.SegmentHeader(PT_GNU_RELRO) + offsetof(Elf64_Phdr, p_memsz), kFarAway);
               },
               "(PT_GNU_RELRO) outside the loaded image"},
        // One byte past the end of the image's memory.
        Damage{"RelroRangeOneBytePastTheImage",
               [](ModuleImage& m) {
                 const Elf64_Phdr data = m.Segment(PT_LOAD, 3);
                 const std::uint64_t relro = m.Segment(PT_GNU_RELRO).p_vaddr;
                 m.SetSegmentField<std::uint64_t>(PT_GNU_RELRO, 0, offsetof(Elf64_Phdr, p_memsz),
                                                  data.p_vaddr + data.p_memsz - relro + 1);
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
        // A template of initial values runs past its segment's file bytes,
        // is smaller than them, huge, or aligned to what is no power of two.
        Damage{"ThreadLocalTemplateRunningPastItsSegment",
               [](ModuleImage& m) {
                 const std::uint64_t relro = m.Segment(PT_GNU_RELRO).p_vaddr;
                 m.RetypeSpareSegment(PT_TLS, FileBytesEnd(m, relro) - 8, 16);
               },
               "(PT_TLS) outside the loaded image or implausible"},
        ThreadLocalBlockWith("ThreadLocalTemplateLargerThanItsBlock", offsetof(Elf64_Phdr, p_memsz), 15),
        ThreadLocalBlockWith("HugeThreadLocalBlock", offsetof(Elf64_Phdr, p_memsz), (std::uint64_t{1} << 30) + 1),
        ThreadLocalBlockWith("ThreadLocalBlockAlignedToANonPowerOfTwo", offsetof(Elf64_Phdr, p_align), 24),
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
        Damage{"TwoDynamicSections",
               [](ModuleImage& m) {
                 const Elf64_Phdr dynamic = m.Segment(PT_DYNAMIC);
                 m.RetypeSpareSegment(PT_DYNAMIC, dynamic.p_vaddr, dynamic.p_filesz);
                 m.SetSegmentField<std::uint64_t>(PT_GNU_EH_FRAME, 0, offsetof(Elf64_Phdr, p_offset), dynamic.p_offset);
               },
               "more than one dynamic section"},
        Damage{"DynamicSectionOver64KiB",
               [](ModuleImage& m) {
                 // Bytes enough after it in the file, however large the module.
                 m.bytes().append(std::size_t{64} * 1024 + sizeof(Elf64_Dyn), '\0');
                 m.SetSegmentField<std::uint64_t>(PT_DYNAMIC, 0, offsetof(Elf64_Phdr, p_filesz),
                                                  std::uint64_t{64} * 1024 + sizeof(Elf64_Dyn));
               },
               "implausible dynamic section size"},
        Damage{"DynamicSectionSmallerThanAnEntry",
               [](ModuleImage& m) {
                 m.SetSegmentField<std::uint64_t>(PT_DYNAMIC, 0, offsetof(Elf64_Phdr, p_filesz), sizeof(Elf64_Dyn) - 1);
               },
               "implausible dynamic section size"},
        Damage{"DynamicSectionRunningPastItsSegment",
               [](ModuleImage& m) {
                 const Elf64_Phdr dynamic = m.Segment(PT_DYNAMIC);
                 m.SetSegmentField<std::uint64_t>(
                     PT_DYNAMIC, 0, offsetof(Elf64_Phdr, p_filesz),
                     FileBytesEnd(m, dynamic.p_vaddr) - dynamic.p_vaddr + sizeof(Elf64_Dyn));
               },
               "dynamic section outside the loadable segments"},
        // Entries up to the section's end, none of them DT_NULL.
        Damage{"DynamicSectionNotTerminated",
               [](ModuleImage& m) {
                 const Elf64_Phdr dynamic = m.Segment(PT_DYNAMIC);
                 for (std::uint64_t at = m.DynamicEntry(DT_NULL); at < dynamic.p_offset + dynamic.p_filesz;
                      at += sizeof(Elf64_Dyn)) {
                   m.Set<Elf64_Sxword>(at, DT_LOOS);
                 }
               },
               "dynamic section not terminated"},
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
        Damage{"NoteSegmentOneBytePastItsLoadableSegment",
               [](ModuleImage& m) {
                 const Elf64_Phdr note = m.Segment(PT_NOTE);
                 const std::uint64_t size = FileBytesEnd(m, note.p_vaddr) - note.p_vaddr + 1;
                 m.SetSegmentField<std::uint64_t>(PT_NOTE, 0, offsetof(Elf64_Phdr, p_filesz), size);
                 m.SetSegmentField<std::uint64_t>(PT_NOTE, 0, offsetof(Elf64_Phdr, p_memsz), size);
               },
               "note segment's address is not where its file offset says it is"},
        Damage{"NoteSegmentWithAByteMoreInMemory",
               [](ModuleImage& m) {
                 m.SetSegmentField<std::uint64_t>(PT_NOTE, 0, offsetof(Elf64_Phdr, p_memsz),
                                                  m.Segment(PT_NOTE).p_memsz + 1);
               },
               "note segment's address is not where its file offset says it is"},
        Damage{"NoteSegmentReadFromAnotherOffset",
               [](ModuleImage& m) {
                 m.SetSegmentField<std::uint64_t>(PT_NOTE, 0, offsetof(Elf64_Phdr, p_offset),
                                                  m.Segment(PT_NOTE).p_offset + 4);
               },
               "note segment's address is not where its file offset says it is"},
        Damage{"NoteSegmentAlignedToTwoBytes",
               [](ModuleImage& m) { m.SetSegmentField<std::uint64_t>(PT_NOTE, 0, offsetof(Elf64_Phdr, p_align), 2); },
               "note segment aligned to 2 bytes"},
        // The compatibility note: a version and NUL-terminated strings.
        Damage{"CompatibilityNoteWithItsVersionAlone",
               [](ModuleImage& m) { m.Set<std::uint32_t>(CompatibilityNote(m) + offsetof(Elf64_Nhdr, n_descsz), 4); },
               "malformed SayHello compatibility note"},
        Damage{"CompatibilityNoteNotEndingInNul",
               [](ModuleImage& m) {
                 const std::uint64_t note = CompatibilityNote(m);
                 const auto header = m.Get<Elf64_Nhdr>(note);
                 m.Set<char>(note + sizeof header + 12 + header.n_descsz - 1, 'x');
               },
               "malformed SayHello compatibility note"},
        // The greeter's compatibility note is the last of its segment.
        Damage{"CompatibilityNoteOneBytePastItsSegment",
               [](ModuleImage& m) {
                 const std::uint64_t note = CompatibilityNote(m);
                 const Elf64_Phdr notes = m.Segment(PT_NOTE);
                 const std::uint64_t descriptor = note + sizeof(Elf64_Nhdr) + 12;
                 m.Set<std::uint32_t>(note + offsetof(Elf64_Nhdr, n_descsz),
                                      static_cast<std::uint32_t>(notes.p_offset + notes.p_filesz - descriptor + 1));
               },
               "note runs past its segment"},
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
        // A relative relocation from before writes its 8 bytes from its own
        // target, half of them over the word.
        Damage{"PluginWordHalfSetByARelativeRelocationFromBefore",
               [](ModuleImage& m) { MoveGlobDat(m, PluginAddress(m) - 4, R_X86_64_RELATIVE); },
               NotASayHello("its first word is not the address of a virtual table of the module")},
        // A thread-local descriptor is two words: the second is the plugin's.
        Damage{"PluginWordSecondHalfOfAThreadLocalDescriptor",
               [](ModuleImage& m) { MoveGlobDat(m, PluginAddress(m) - 8, R_X86_64_TLSDESC); },
               NotASayHello("its first word is not the address of a virtual table of the module")},
        // An indirect function's value is the address of its resolver, not
        // what the word is set to.
        Damage{"PluginWordSetToAnIndirectFunction",
               [](ModuleImage& m) {
                 const std::uint64_t at = m.RelocationAt(PluginAddress(m));
                 const auto code = static_cast<std::uint64_t>(m.Get<Elf64_Rela>(m.RelocationAt(PluginTable(m))).r_addend);
                 const auto section = m.Get<Elf64_Sym>(m.Symbol("SayHelloPlugin")).st_shndx;
                 Define(m, "_ITM_registerTMCloneTable", STT_GNU_IFUNC, section, code);
                 Retype(m, at, SymbolIndex(m, "_ITM_registerTMCloneTable"), R_X86_64_64);
                 m.Set<std::int64_t>(at + offsetof(Elf64_Rela, r_addend), 0);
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

// Relocations beside SayHelloPlugin's first word, or its table's first entry,
// that leave them what the module's relocations set them to: the module
// still passes.
struct Harmless {
  const char* label;
  std::function<void(ModuleImage&)> apply;
  std::string module = kPluginPath;
  friend void PrintTo(const Harmless& edit, std::ostream* out) { *out << edit.label; }
};

class HarmlessRelocationTest : public ::testing::TestWithParam<Harmless> {};

TEST_P(HarmlessRelocationTest, LeavesThePluginASayHello) {
  ModuleImage image(GetParam().module);
  GetParam().apply(image);
  const auto checked = internal::CheckModuleBytes(image.view(), internal::kThisHost);
  EXPECT_TRUE(checked) << checked.error();
}

INSTANTIATE_TEST_SUITE_P(
    Edits, HarmlessRelocationTest,
    ::testing::Values(
        // An empty relocation writes nothing.
        Harmless{"EmptyRelocationAtTheWord", [](ModuleImage& m) { MoveGlobDat(m, PluginAddress(m), R_X86_64_NONE); }},
        // A four-byte relocation that ends where the table's first entry
        // starts (the word before it is the table's type information).
        Harmless{"FourByteRelocationJustBeforeTheTable",
                 [](ModuleImage& m) { MoveGlobDat(m, PluginTable(m) - 4, R_X86_64_32); }},
        // DT_RELA is applied after the packed relocations: its relative
        // relocation sets the word last, to the table.
        Harmless{"RelativeRelocationAfterThePackedOne",
                 [](ModuleImage& m) {
                   const std::uint64_t at = m.Relocation(R_X86_64_GLOB_DAT);
                   const std::uint64_t word = m.Get<std::uint64_t>(m.OffsetOf(PluginAddress(m)));
                   m.Set<std::uint64_t>(at + offsetof(Elf64_Rela, r_offset), PluginAddress(m));
                   m.Set<std::uint64_t>(at + offsetof(Elf64_Rela, r_info), ELF64_R_INFO(0, R_X86_64_RELATIVE));
                   m.Set<std::int64_t>(at + offsetof(Elf64_Rela, r_addend), static_cast<std::int64_t>(word));
                 },
                 PackedRelocationsModule()}),
    [](const ::testing::TestParamInfo<Harmless>& info) { return std::string(info.param.label); });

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

// The loader reads a module file as far as the dynamic loader reads it: its
// headers and the segments it reads from the file, to the last byte of the
// one that ends last, and no further.
TEST(ModuleFileReadingTest, ReadsAsFarAsTheDynamicLoaderAndNoFurther) {
  const ModuleImage image(kPluginPath);
  std::uint64_t extent = 0;
  for (const Elf64_Phdr& segment : image.original().segments()) {
    if (segment.p_type == PT_LOAD || segment.p_type == PT_DYNAMIC || segment.p_type == PT_NOTE) {
      extent = std::max(extent, segment.p_offset + segment.p_filesz);
    }
  }

  const auto read = internal::ReadModuleFile(kPluginPath);

  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->bytes.size(), extent);
}

// It reads the first kFirstRead bytes, then what they say lies further:
// program headers that end one byte past the first read are read whole.
TEST(ModuleFileReadingTest, ProgramHeadersEndingOneBytePastTheFirstReadAreReadWhole) {
  ModuleImage image(kPluginPath);
  const Elf64_Ehdr header = image.original().header();
  const std::uint64_t table = std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  const std::uint64_t moved = internal::kFirstRead + 1 - table;
  // Over bytes that no segment loads (debugging information); a greeter
  // whose loaded bytes reach past the first read already (a sanitizer's
  // build) has none there.
  if (moved < internal::ReadModuleFile(kPluginPath)->bytes.size()) {
    GTEST_SKIP() << "the greeter's loaded bytes reach past the first read in this build";
  }
  ASSERT_GE(image.bytes().size(), internal::kFirstRead + 1);
  image.bytes().replace(moved, table, image.bytes().substr(header.e_phoff, table));
  image.Set<std::uint64_t>(offsetof(Elf64_Ehdr, e_phoff), moved);
  const ScratchFolder folder;
  const std::string path = folder / "module.so";
  image.WriteTo(path);

  const Result<void> checked = CheckModuleFile(path);

  EXPECT_TRUE(checked) << checked.error();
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
