// The greeter module with one field of what the dynamic loader reads changed,
// note kept: each is refused with its cause before any of its code runs,
// instead of crashing the host inside the dynamic loader.
#include <gtest/gtest.h>

#include <sayhello/module_loader.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <elf.h>
#include <unistd.h>

#include "support/loaded_plugin.h"
#include "support/log_capture.h"

namespace sayhello::testing {
namespace {

// The bytes of the built greeter, with accessors for the ELF fields the
// rows below change.
class ModuleImage {
 public:
  ModuleImage() {
    std::ifstream in(kPluginPath, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string& bytes() { return bytes_; }

  template <class T>
  T Get(std::uint64_t offset) const {
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof value);
    return value;
  }
  template <class T>
  void Set(std::uint64_t offset, T value) {
    std::memcpy(bytes_.data() + offset, &value, sizeof value);
  }

  Elf64_Ehdr header() const { return Get<Elf64_Ehdr>(0); }

  // The file offset of the first program header of type.
  std::uint64_t SegmentHeader(std::uint32_t type) const {
    const Elf64_Ehdr ehdr = header();
    for (std::uint64_t i = 0; i < ehdr.e_phnum; ++i) {
      const std::uint64_t at = ehdr.e_phoff + i * sizeof(Elf64_Phdr);
      if (Get<Elf64_Phdr>(at).p_type == type) return at;
    }
    ADD_FAILURE() << "the greeter has no segment of type " << type;
    return 0;
  }
  Elf64_Phdr Segment(std::uint32_t type) const { return Get<Elf64_Phdr>(SegmentHeader(type)); }

  // The file offset that address is loaded from.
  std::uint64_t OffsetOf(std::uint64_t address) const {
    const Elf64_Ehdr ehdr = header();
    for (std::uint64_t i = 0; i < ehdr.e_phnum; ++i) {
      const auto load = Get<Elf64_Phdr>(ehdr.e_phoff + i * sizeof(Elf64_Phdr));
      if (load.p_type == PT_LOAD && address >= load.p_vaddr && address - load.p_vaddr < load.p_filesz) {
        return load.p_offset + (address - load.p_vaddr);
      }
    }
    ADD_FAILURE() << "no file bytes at address " << address;
    return 0;
  }

  // The file offset of the first dynamic entry with tag.
  std::uint64_t DynamicEntry(Elf64_Sxword tag) const {
    const Elf64_Phdr dynamic = Segment(PT_DYNAMIC);
    for (std::uint64_t at = dynamic.p_offset; at < dynamic.p_offset + dynamic.p_filesz; at += sizeof(Elf64_Dyn)) {
      if (Get<Elf64_Dyn>(at).d_tag == tag) return at;
    }
    ADD_FAILURE() << "the greeter has no dynamic entry " << tag;
    return 0;
  }
  std::uint64_t DynamicValue(Elf64_Sxword tag) const { return Get<Elf64_Dyn>(DynamicEntry(tag)).d_un.d_val; }
  void SetDynamicValue(Elf64_Sxword tag, std::uint64_t value) {
    Set<std::uint64_t>(DynamicEntry(tag) + offsetof(Elf64_Dyn, d_un), value);
  }

  // Adds an entry in place of the dynamic section's terminator, which moves
  // into one of the spare slots the linker leaves after it.
  void AddDynamicEntry(Elf64_Sxword tag, std::uint64_t value) {
    const std::uint64_t at = DynamicEntry(DT_NULL);
    ASSERT_EQ(Get<Elf64_Dyn>(at + sizeof(Elf64_Dyn)).d_tag, DT_NULL) << "no spare slot";
    Set(at, Elf64_Dyn{tag, {value}});
  }

  // The file offset of the first relocation of the given type in DT_RELA.
  std::uint64_t Relocation(std::uint32_t type) const {
    const std::uint64_t table = OffsetOf(DynamicValue(DT_RELA));
    for (std::uint64_t at = table; at < table + DynamicValue(DT_RELASZ); at += sizeof(Elf64_Rela)) {
      if (ELF64_R_TYPE(Get<Elf64_Rela>(at).r_info) == type) return at;
    }
    ADD_FAILURE() << "the greeter has no relocation of type " << type;
    return 0;
  }

  // Moves the program headers to the end of the file and adds copies of
  // extra until there are count, each step bytes above the one before.
  void GrowProgramHeaders(Elf64_Phdr extra, std::size_t count, std::uint64_t step = 0) {
    const Elf64_Ehdr ehdr = header();
    std::string headers = bytes_.substr(ehdr.e_phoff, ehdr.e_phnum * sizeof(Elf64_Phdr));
    while (headers.size() < count * sizeof(Elf64_Phdr)) {
      headers.append(reinterpret_cast<const char*>(&extra), sizeof extra);
      extra.p_vaddr += step;
    }
    Set<std::uint64_t>(offsetof(Elf64_Ehdr, e_phoff), bytes_.size());
    Set<std::uint16_t>(offsetof(Elf64_Ehdr, e_phnum), static_cast<std::uint16_t>(count));
    bytes_ += headers;
  }

  // The file offset of the first defined dynamic symbol.
  std::uint64_t DefinedSymbol() const {
    for (std::uint64_t at = OffsetOf(DynamicValue(DT_SYMTAB));; at += sizeof(Elf64_Sym)) {
      if (Get<Elf64_Sym>(at).st_shndx != SHN_UNDEF) return at;
    }
  }

  // Turns a segment the loader does not need into one of type, at address.
  void RetypeSpareSegment(std::uint32_t type, std::uint64_t address, std::uint64_t size) {
    const std::uint64_t at = SegmentHeader(PT_GNU_EH_FRAME);
    auto segment = Get<Elf64_Phdr>(at);
    segment.p_type = type;
    segment.p_vaddr = segment.p_paddr = address;
    segment.p_filesz = segment.p_memsz = size;
    Set(at, segment);
  }

 private:
  std::string bytes_;
};

// A file of its own for each damaged module, removed afterwards.
class TemporaryModule {
 public:
  explicit TemporaryModule(const std::string& bytes) {
    char pattern[] = "/tmp/sayhello-damaged-XXXXXX.so";
    const int fd = mkstemps(pattern, 3);
    path_ = pattern;
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  TemporaryModule(const TemporaryModule&) = delete;
  TemporaryModule& operator=(const TemporaryModule&) = delete;
  ~TemporaryModule() { unlink(path_.c_str()); }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

constexpr std::uint64_t kFarAway = std::uint64_t{1} << 40;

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
  std::string cause;  // must appear in the message
  friend void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.label; }
};

class DamagedModuleTest : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedModuleTest, IsRefusedWithItsCauseBeforeAnyOfItsCodeRuns) {
  ModuleImage image;
  GetParam().apply(image);
  const TemporaryModule module(image.bytes());
  const LogCapture capture;

  const LoadResult loaded = LoadModule(module.path());

  ASSERT_FALSE(loaded) << "a damaged module was loaded";
  EXPECT_EQ(loaded.error().rfind("cannot load module '" + module.path() + "': ", 0), 0U) << loaded.error();
  EXPECT_NE(loaded.error().find(GetParam().cause), std::string::npos) << loaded.error();
  EXPECT_EQ(capture.Bytes(), "") << "code of a refused module ran";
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
                 m.Set<std::uint64_t>(m.SegmentHeader(PT_TLS) + offsetof(Elf64_Phdr, p_align), 0);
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
                 const Elf64_Ehdr ehdr = m.header();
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
               "note segments larger than 64 KiB in all"}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.label); });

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
