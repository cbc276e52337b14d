// The checks a module file passes before the dynamic loader sees it. The
// dynamic loader trusts the file it maps, so a damaged file could crash the
// host inside it, and an incompatible module would run its initialisers before
// anyone could refuse it. These checks read the file with plain reads instead.
#pragma once

#include <sayhello/module_metadata.h>
#include <sayhello/result.h>

#include <cstdint>
#include <string>

#include "elf_layout_check.h"
#include "module_compatibility.h"

namespace sayhello::internal {

// What the checks learnt of a module that passed them.
struct ModuleFacts {
  std::uint32_t api_version = 0;  // the say_hello.h version it was built against
  std::string runtime_abi;        // the C++ runtime ABI it was built for
  ModuleMetadata metadata;        // empty where the module was built without any
  ElfFacts elf;                   // exports, needs and hardening, as its ELF headers say
};

// The cause given for a module that does not export SayHelloPlugin, with the
// one declaration that does. The usual mistakes (no extern, hidden
// visibility, a namespace around it) all leave the symbol out of the table.
inline constexpr char kNoPluginSymbol[] =
    "it does not export SayHelloPlugin: define it at global scope in one source file as "
    "[[gnu::visibility(\"default\")]] extern constinit const SayHello SayHelloPlugin{};";

// Checks the open file fd in a fixed order: a regular file; an ELF shared
// library for x86-64 Linux (not an executable) whose headers and segments
// lie within it; a compatibility note that matches host; everything the
// dynamic loader reads while loading it lying where it will read it, a
// non-executable stack and no text relocations; SayHelloPlugin among its
// exports. Fails with the cause of the first failure.
Result<ModuleFacts> CheckModuleDescriptor(int fd, const ModuleCompatibility& host);

}  // namespace sayhello::internal
