// What an ELF file defines for others to bind to, as its static symbol table
// (.symtab, found through the section headers) says, for a relocatable
// object file as the compiler wrote it: where the module rules' export limits
// would hide a symbol its source asked to export, the build says so. Not for
// the checks before loading, which read only what the dynamic loader reads.
#pragma once

#include <sayhello/result.h>

#include <string>
#include <vector>

#include "elf/elf_image.h"

namespace sayhello::internal {

// The names of the global (not weak) definitions of default or protected
// visibility in the 64-bit little-endian ELF file whose bytes are file, in
// the order of its symbol table: none where it has no symbol table. Every
// read lies within file: "damaged or truncated ELF file (...)" otherwise.
Result<std::vector<std::string>> ExportedDefinitions(Bytes file);

}  // namespace sayhello::internal
