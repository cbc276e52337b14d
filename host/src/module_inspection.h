// Everything the loader's file checks can tell about a module file, for a
// file they refuse as much as for one they pass: a user asking why a module
// is refused wants to see what it says it is. Nothing of the file is run.
#pragma once

#include <sayhello/module_metadata.h>

#include <cstdint>
#include <optional>
#include <string>

#include "elf_loading_check.h"
#include "module_compatibility.h"

namespace sayhello::internal {

struct ModuleInspection {
  std::string path;
  // Empty when the loader would load the file; otherwise its message,
  // "cannot load module 'PATH': CAUSE", as LoadModule gives it.
  std::string refusal;
  // From the compatibility note, where the file has one that could be read.
  std::optional<std::uint32_t> api_version;
  std::optional<std::string> runtime_abi;
  std::optional<ModuleMetadata> metadata;
  // From the ELF headers, where they could be read and checked.
  std::optional<ElfFacts> elf;

  bool loadable() const { return refusal.empty(); }
};

// Reads path once as the loader does and checks it as the loader does; for a
// file the checks refuse, gathers what the parts that could be read say.
ModuleInspection InspectModuleFile(const std::string& path, const ModuleCompatibility& host = kThisHost);

}  // namespace sayhello::internal
