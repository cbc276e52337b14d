#include "elf/plugin_object_check.h"

#include <sayhello/say_hello.h>

#include <algorithm>
#include <optional>
#include <string>

#include "elf/elf_relocations.h"
#include "elf/elf_symbol_lookup.h"
#include "elf/module_refusals.h"

namespace sayhello::internal {
namespace {

// The page size of x86-64, by which the dynamic loader protects the
// read-only-after-relocation range.
constexpr std::uint64_t kPageSize = 4096;
constexpr std::uint64_t kWord = 8;

std::string WhatItIs(unsigned type) {
  switch (type) {
    case STT_FUNC:
      return "it is a function";
    case STT_GNU_IFUNC:
      return "it is an indirect function";
    case STT_TLS:
      return "it is a thread-local variable";
    case STT_NOTYPE:
      return "it is a symbol of no type";
    default:
      return "it is a symbol of type " + std::to_string(type);
  }
}

// Whether [address, address + length) is read-only once the module is
// relocated: in a loadable segment without W, or in the pages of the
// PT_GNU_RELRO range, which the dynamic loader protects from the page that
// holds its start to the last page it covers whole (the last such range,
// which is the one it takes).
bool ReadOnlyOnceRelocated(const ElfImage& image, std::uint64_t address, std::uint64_t length) {
  if (image.CoversReadOnly(address, length)) return true;
  const auto& segments = image.segments();
  const auto relro = std::find_if(segments.rbegin(), segments.rend(),
                                  [](const Elf64_Phdr& segment) { return segment.p_type == PT_GNU_RELRO; });
  if (relro == segments.rend()) return false;
  // Decoding checked that the range lies within the loaded image.
  const std::uint64_t start = relro->p_vaddr / kPageSize * kPageSize;
  const std::uint64_t end = (relro->p_vaddr + relro->p_memsz) / kPageSize * kPageSize;
  return address >= start && address <= end && length <= end - address;
}

class Relocated {
 public:
  Relocated(const ElfImage& image, const RelocationTables& tables) : image_(image), tables_(tables) {}

  // The address within the module (from its load address) that relocating
  // it leaves in the word at address; none where the last relocation that
  // writes over the word does not set it to one, or none writes there.
  std::optional<std::uint64_t> AddressAt(std::uint64_t address) const {
    std::optional<Relocation> last;
    bool rewritten = false;  // more than one relocation writes over the word
    const auto overlaps = [address](const Relocation& relocation) {
      const std::uint64_t width = relocation.width();
      return relocation.type != R_X86_64_NONE &&
             (relocation.target >= address ? relocation.target - address < kWord : address - relocation.target < width);
    };
    (void)tables_.ForEach([&](const Relocation& relocation) {
      if (!overlaps(relocation)) return Passed();
      rewritten = last.has_value();
      last = relocation;
      return Passed();
    });
    // The kinds taken below write the 8 bytes from their target: one that
    // starts elsewhere leaves part of the word as something else set it.
    if (!last || last->target != address) return std::nullopt;
    const auto addend = static_cast<std::uint64_t>(last->addend);
    // A packed relocation adds the load address to what the word holds, which
    // is the file's word only where nothing wrote it before.
    if (last->packed()) return rewritten ? std::nullopt : image_.LoadedWord(address);
    if (last->type == R_X86_64_RELATIVE) return addend;
    if (last->type != R_X86_64_64) return std::nullopt;
    const std::optional<std::uint64_t> value = OwnSymbolValue(last->symbol);
    if (!value) return std::nullopt;
    return *value + addend;
  }

 private:
  // The value of symbol index where the dynamic loader binds it to the
  // module itself: a local symbol (the null one among them), or one the
  // module defines in a section of its own. Not a thread-local one (its value
  // is an offset) nor an indirect function (its value is the answer of code).
  std::optional<std::uint64_t> OwnSymbolValue(std::uint64_t index) const {
    auto bytes = image_.Table(image_.Value(DT_SYMTAB) + index * sizeof(Elf64_Sym), sizeof(Elf64_Sym), "symbol");
    if (!bytes) return std::nullopt;
    const Elf64_Sym symbol = Entries<Elf64_Sym>(*bytes)[0];
    const unsigned type = ELF64_ST_TYPE(symbol.st_info);
    if (type == STT_TLS || type == STT_GNU_IFUNC || symbol.st_shndx >= SHN_LORESERVE) return std::nullopt;
    if (ELF64_ST_BIND(symbol.st_info) != STB_LOCAL && symbol.st_shndx == SHN_UNDEF) return std::nullopt;
    return symbol.st_value;
  }

  const ElfImage& image_;
  const RelocationTables& tables_;
};

}  // namespace

Result<void> CheckPluginObject(const ElfImage& image) {
  const std::optional<Elf64_Sym> plugin = FindDefinition(image, kPluginSymbol);
  if (!plugin) return NoPlugin();
  const unsigned type = ELF64_ST_TYPE(plugin->st_info);
  if (type != STT_OBJECT) return PluginNotASayHello(WhatItIs(type));
  // The dynamic loader hands out an absolute symbol's value as it is, not as
  // an address within the module.
  if (plugin->st_shndx >= SHN_LORESERVE) return PluginNotASayHello("it is an absolute symbol, outside the module");
  if (plugin->st_size != sizeof(SayHello)) {
    return PluginNotASayHello("it is " + std::to_string(plugin->st_size) + (plugin->st_size == 1 ? " byte" : " bytes") +
                              ", and a SayHello is " + std::to_string(sizeof(SayHello)));
  }
  // The loading checks found every defined symbol within the image.
  if (!ReadOnlyOnceRelocated(image, plugin->st_value, plugin->st_size)) {
    return PluginNotASayHello("it stays writable once loaded");
  }
  auto tables = RelocationTables::Of(image);
  if (!tables) return tables.failure();
  const Relocated relocated(image, *tables);
  const std::optional<std::uint64_t> table = relocated.AddressAt(plugin->st_value);
  if (!table || !image.CoversMemory(*table, kWord)) {
    return PluginNotASayHello("its first word is not the address of a virtual table of the module");
  }
  const std::optional<std::uint64_t> entry = relocated.AddressAt(*table);
  if (!entry || !image.CoversCode(*entry, 1)) {
    return PluginNotASayHello("its virtual table's first entry is not code of the module");
  }
  return Passed();
}

}  // namespace sayhello::internal
