// The checks a module file passes before the dynamic loader sees it. The
// dynamic loader trusts the file it maps, so a damaged file could crash the
// host inside it, and an incompatible module would run its initialisers before
// anyone could refuse it. These checks read the file with plain reads instead.
#pragma once

#include <sayhello/result.h>

#include "module_compatibility.h"

namespace sayhello::internal {

// Checks the open file fd in a fixed order: a regular file; an ELF shared
// library for x86-64 Linux (not an executable); intact headers, segments and
// dynamic section; a compatibility note that matches host. Fails with the
// cause of the first failure.
Result<void> CheckModuleDescriptor(int fd, const ModuleCompatibility& host);

}  // namespace sayhello::internal
