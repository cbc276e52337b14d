// The checks a module file passes before the dynamic loader sees it. The
// dynamic loader trusts the file it maps, so a damaged file could crash the
// host inside it, and an incompatible module would run its initialisers before
// anyone could refuse it. These checks read the file's bytes instead.
#pragma once

#include <sayhello/result.h>

#include <optional>

#include "elf/elf_image.h"
#include "elf/elf_loading_check.h"
#include "elf/module_compatibility.h"
#include "elf/module_note_reader.h"

namespace sayhello::internal {

// What the checks learnt of a module that passed them.
struct ModuleFacts {
  ModuleNote note;  // the say_hello.h version and C++ runtime ABI it was built for, its metadata
  ElfFacts elf;     // needs and hardening, as its ELF headers say
};

// What the checks found on their way, also of a module they refuse, for
// people asking what the file is: its note, where it could be read, and its
// ELF facts with its exports, where its tables passed.
struct ModuleFindings {
  std::optional<ModuleNote> note;
  std::optional<ElfFacts> elf;
};

// Checks a decoded module in a fixed order after the checks of decoding: a
// library, not an executable; a compatibility note that matches host;
// everything the dynamic loader reads while loading it lying where it will
// read it; SayHelloPlugin among its dynamic symbols, shaped as a SayHello
// (plugin_object_check.h). Fails with the cause of the first failure. With
// findings, every step runs whatever the steps before it found, and gathers
// into findings.
Result<ModuleFacts> CheckModule(const ElfImage& image, const ModuleCompatibility& host,
                                ModuleFindings* findings = nullptr);

// Decodes a module's bytes (the file's first bytes, of file_size in all) and
// checks them as above.
Result<ModuleFacts> CheckModuleBytes(Bytes bytes, std::uint64_t file_size, const ModuleCompatibility& host);
inline Result<ModuleFacts> CheckModuleBytes(Bytes file, const ModuleCompatibility& host) {
  return CheckModuleBytes(file, file.size(), host);
}

// A library the loader loads for a module passes the module's checks but the
// note.
Result<ElfFacts> CheckLibrary(const ElfImage& image);

}  // namespace sayhello::internal
