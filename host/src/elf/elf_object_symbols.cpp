/*
 * Finds each SHT_SYMTAB section through the section headers, takes the string table its sh_link
 * names, and collects the names of symbols that IsExportedDefinition accepts. Within bounds-checks
 * every region before it is read, and any failure ends the walk. A file without section headers
 * yields an empty list rather than a failure.
 */
#include "elf/elf_object_symbols.h"

#include <cstring>

namespace sayhello::internal {
namespace {

// length bytes of file at offset, where they lie within it.
Result<Bytes> Within(Bytes file, std::uint64_t offset, std::uint64_t length, const char* what) {
  // Comparing length with file.size() - offset avoids computing offset + length, which could wrap:
  // offset 16 and length UINT64_MAX would otherwise pass.
  if (offset > file.size() || length > file.size() - offset) return Damaged(std::string(what) + " outside the file");
  return file.subspan(offset, length);
}

bool IsExportedDefinition(const Elf64_Sym& symbol) {
  const unsigned type = ELF64_ST_TYPE(symbol.st_info);
  const unsigned visibility = ELF64_ST_VISIBILITY(symbol.st_other);
  // Weak, local and unique bindings are left out, and so are undefined references, section symbols
  // and file symbols.
  return ELF64_ST_BIND(symbol.st_info) == STB_GLOBAL && symbol.st_shndx != SHN_UNDEF &&
         (visibility == STV_DEFAULT || visibility == STV_PROTECTED) &&
         (type == STT_NOTYPE || type == STT_OBJECT || type == STT_FUNC || type == STT_TLS || type == STT_GNU_IFUNC);
}

}  // namespace

Result<std::vector<std::string>> ExportedDefinitions(Bytes file) {
  Elf64_Ehdr header{};
  if (file.size() < sizeof header) return Damaged("header cut short");
  std::memcpy(&header, file.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB) {
    return NotForThisPlatform("not a 64-bit little-endian ELF file");
  }
  std::vector<std::string> names;
  // With no section headers there is no .symtab, so this is not a failure.
  if (header.e_shoff == 0 || header.e_shnum == 0) return names;
  // Entries<Elf64_Shdr> steps by sizeof(Elf64_Shdr), so any other entry size would misread the
  // fields.
  if (header.e_shentsize != sizeof(Elf64_Shdr)) return Damaged("unexpected section header size");
  // e_shnum is 16-bit and is widened before the multiply, so the byte count stays at most 65535 ×
  // 64 and cannot overflow.
  auto headers = Within(file, header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr), "section headers");
  if (!headers) return headers.failure();
  const Entries<Elf64_Shdr> sections(*headers);
  for (std::uint64_t i = 0; i < sections.size(); ++i) {
    const Elf64_Shdr section = sections[i];
    if (section.sh_type != SHT_SYMTAB) continue;
    // sh_link indexes the section headers; an index past them would read beyond the headers.
    if (section.sh_link >= sections.size()) return Damaged("symbol table's string table outside the section headers");
    const Elf64_Shdr strings_section = sections[section.sh_link];
    auto strings = Within(file, strings_section.sh_offset, strings_section.sh_size, "string table");
    if (!strings) return strings.failure();
    auto symbols_bytes = Within(file, section.sh_offset, section.sh_size, "symbol table");
    if (!symbols_bytes) return symbols_bytes.failure();
    const StringTable names_table(*strings);
    const Entries<Elf64_Sym> symbols(*symbols_bytes);
    for (std::uint64_t j = 0; j < symbols.size(); ++j) {
      const Elf64_Sym symbol = symbols[j];
      if (!IsExportedDefinition(symbol)) continue;
      auto name = names_table.At(symbol.st_name, "a symbol");
      if (!name) return name.failure();
      // Names from several symbol tables are appended in section order.
      names.emplace_back(*name);
    }
  }
  return names;
}

}  // namespace sayhello::internal
