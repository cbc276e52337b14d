// The checks of what the dynamic loader reads while it loads a library,
// beyond its headers: that every table lies where it will read it, and that
// loading it writes only where it may. The dynamic loader trusts the file it
// maps, so a damaged file would otherwise crash the host inside it.
#pragma once

#include <sayhello/result.h>

#include <string>
#include <vector>

#include "elf/elf_image.h"

namespace sayhello::internal {

// What the checks learnt of a library that passed them.
struct ElfFacts {
  std::vector<std::string> needed_libraries;  // DT_NEEDED, in order
  std::string search_path;                    // DT_RUNPATH, or DT_RPATH where there is none
  bool search_path_is_runpath = false;        // DT_RUNPATH: for its own needs alone, after LD_LIBRARY_PATH
  bool no_default_libraries = false;  // DF_1_NODEFLIB: its needs are not looked for in the cache or default folders
  bool immediate_binding = false;     // DT_BIND_NOW, DF_BIND_NOW or DF_1_NOW
  bool relro = false;                 // PT_GNU_RELRO: read-only after relocation
  bool non_executable_stack = false;  // PT_GNU_STACK without X
  // Defined dynamic symbols others can bind to: gathered only when asked
  // for, since loading needs none of them.
  std::vector<std::string> exported_symbols;
};

// The string table, symbols, hash tables, symbol versions, relocations and
// the entries that go with them, in a fixed order; text relocations and
// filters are refused too. Fails with the cause of the first failure.
Result<ElfFacts> CheckLoading(const ElfImage& image, bool gather_exports = false);

// What a library needs and where it looks for it (the needed libraries, the
// search path and its kind, DF_1_NODEFLIB), from its string table alone,
// without the other checks: for the libraries a module needs in turn, which
// the dynamic loader loads as they are.
Result<ElfFacts> ReadNeeds(const ElfImage& image);

}  // namespace sayhello::internal
