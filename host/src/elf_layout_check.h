// The ELF layout checks: that a file is a shared library for x86-64 Linux,
// and that everything the dynamic loader reads while loading it lies where
// the loader will read it. The dynamic loader trusts the file it maps, so a
// damaged file would otherwise crash the host inside it.
#pragma once

#include <sayhello/result.h>

#include <cstdint>
#include <string>
#include <vector>

#include <elf.h>

#include "elf_file.h"

namespace sayhello::internal {

// What the layout checks learnt that a user may want to see.
struct ElfFacts {
  std::vector<std::string> exported_symbols;  // defined dynamic symbols others can bind to
  std::vector<std::string> needed_libraries;  // DT_NEEDED, in order
  bool immediate_binding = false;             // DT_BIND_NOW, DF_BIND_NOW or DF_1_NOW
  bool relro = false;                         // PT_GNU_RELRO: read-only after relocation
  bool non_executable_stack = false;          // PT_GNU_STACK without X
};

// A shared library's headers and dynamic section, read and checked in
// their own right; Check() then checks what loading it reads.
class ElfLayout {
 public:
  // The ELF header, program headers, loadable segments and the dynamic
  // section as the dynamic loader finds it, through its segment's address.
  static Result<ElfLayout> Read(const FileReader& file);

  const Elf64_Ehdr& header() const { return header_; }
  const std::vector<Elf64_Phdr>& segments() const { return segments_; }
  const LoadedImage& image() const { return image_; }
  const std::vector<Elf64_Dyn>& dynamic() const { return dynamic_; }  // up to DT_NULL, without it

  // The value of the last dynamic entry with tag, as the dynamic loader
  // takes it; fallback where there is none.
  std::uint64_t Value(Elf64_Sxword tag, std::uint64_t fallback = 0) const;
  bool Has(Elf64_Sxword tag) const;

  // A position-independent executable rather than a library.
  bool is_executable() const { return (Value(DT_FLAGS_1) & DF_1_PIE) != 0; }

  // The string table, symbols, hash tables, symbol versions, relocations and
  // special segments; a request for an executable stack or text relocations
  // is refused too.
  Result<ElfFacts> Check(const FileReader& file) const;

 private:
  ElfLayout() = default;

  Elf64_Ehdr header_{};
  std::vector<Elf64_Phdr> segments_;
  LoadedImage image_;
  std::vector<Elf64_Dyn> dynamic_;
};

}  // namespace sayhello::internal
