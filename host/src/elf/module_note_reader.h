// Finding and reading a module's compatibility note (its format is written
// down in <sayhello/module_note.h>) among the notes of its note segments.
#pragma once

#include <sayhello/module_metadata.h>
#include <sayhello/result.h>

#include <cstdint>
#include <string>

#include "elf/elf_image.h"

namespace sayhello::internal {

struct ModuleNote {
  std::uint32_t api_version = 0;
  std::string runtime_abi;
  ModuleMetadata metadata;  // empty in a note of the earlier format
};

// Reads every note segment by the ELF rules for its alignment (4 or 8) and
// gives the SayHello note. A note that runs past its segment, note segments
// larger than the checks read, a second or malformed SayHello note, and then
// a file without one fail with the cause.
Result<ModuleNote> ReadModuleNote(const ElfImage& image);

}  // namespace sayhello::internal
