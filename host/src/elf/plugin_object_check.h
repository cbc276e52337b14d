// Whether SayHelloPlugin is a SayHello a host can call, told from the file
// alone. A host calls CallMe through the object's first word, the address of
// its virtual table, whose first entry is CallMe's code: anything else
// exported under the name (a function, a byte, a pointer to a SayHello)
// would have the host jump to whatever its bytes say.
#pragma once

#include <sayhello/result.h>

#include "elf/elf_image.h"

namespace sayhello::internal {

// Finds SayHelloPlugin as the dynamic loader's lookup finds it, and checks
// that it is a data object (STT_OBJECT) of SayHello's size, lying where it is
// read-only once relocated (within the pages PT_GNU_RELRO makes read-only, or
// a loadable segment without W); that relocating the module makes its first
// word the address of a table within the module, and that table's first
// entry the address of the module's code (within a loadable segment with X).
// A word counts as such an address where the last relocation that writes
// over it is a relative one (R_X86_64_RELATIVE, or packed in DT_RELR) or an
// R_X86_64_64 whose symbol the module itself defines or is local to it.
// Meant for a library that passed the loading checks.
Result<void> CheckPluginObject(const ElfImage& image);

}  // namespace sayhello::internal
