// Everything the loader's file checks can tell about a module file, for a
// file they refuse as much as for one they pass: a user asking why a module
// is refused wants to see what it says it is. Nothing of the file is run.
#pragma once

#include <sayhello/module_metadata.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "elf_loading_check.h"
#include "library_search.h"
#include "module_compatibility.h"

namespace sayhello::internal {

struct ModuleInspection {
  std::string path;
  // Empty when the loader would load the file; otherwise its message,
  // "cannot load module 'PATH': CAUSE", as LoadModule gives it, or, for a
  // library it needs that cannot be found, which the dynamic loader refuses
  // in its own words, "cannot load module 'PATH': it needs LIBRARY, which
  // cannot be found".
  std::string refusal;
  // From the compatibility note, where the file has one that could be read.
  std::optional<std::uint32_t> api_version;
  std::optional<std::string> runtime_abi;
  std::optional<ModuleMetadata> metadata;
  // From the ELF headers, where they could be read and checked.
  std::optional<ElfFacts> elf;
  // The libraries it needs, directly or through others, that cannot be
  // found; known where the ELF facts are.
  std::optional<std::vector<MissingLibrary>> missing_libraries;

  bool loadable() const { return refusal.empty(); }
};

// Reads path once as the loader does and checks it as the loader does, then
// looks for the libraries it needs with libraries; for a file the checks
// refuse, gathers what the parts that could be read say.
ModuleInspection InspectModuleFile(const std::string& path, LibrarySearch& libraries,
                                   const ModuleCompatibility& host = kThisHost);

}  // namespace sayhello::internal
