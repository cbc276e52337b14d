// Loading a module first in a helper process of its own, so that a module
// that crashes or hangs while loading takes down the helper, not the host.
#pragma once

#include <sayhello/result.h>

#include <chrono>
#include <vector>

#include "loading/descriptor_load.h"

namespace sayhello::internal {

// Has the isolation helper load the module open as fd (whose real path is
// real_path), after the libraries, run its initialisers and look up
// SayHelloPlugin, with the logger discarding there. Fails with the dynamic
// loader's message (see DynamicLoaderRefusal), or with how loading ended:
// "crashed with SIGSEGV while loading", "exited with status N while loading",
// "did not finish loading within 10 s" (the process loading it is then
// killed). The helper, and every process it or the module started, is gone
// when this returns; no descriptor of it stays open in the host.
Result<void> LoadInHelper(int fd, const std::string& real_path, const std::vector<LibraryDescriptor>& libraries,
                          std::chrono::milliseconds time_limit);

}  // namespace sayhello::internal
