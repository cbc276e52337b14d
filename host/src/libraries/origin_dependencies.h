// Where a module finds the libraries it needs through $ORIGIN in its search
// path.
//
// A module loaded by its descriptor's name (/proc/self/fd/N) gets
// /proc/self/fd as its $ORIGIN, so the dynamic loader would look for such
// libraries in the wrong folder. The loader finds them itself, in the folder
// the module really lies in, puts $ORIGIN's and ${ORIGIN}'s place with that
// folder, and loads them first; the dynamic loader then matches the module's
// needs to them by soname.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "elf/search_path.h"

namespace sayhello::internal {

// The path in folder's tree at which a library needed as name is found
// through an $ORIGIN entry of search_path, folder standing for $ORIGIN; none
// where no entry has it, where an entry without $ORIGIN has it first (the
// dynamic loader finds it there itself), or for entries with other tokens
// ($LIB, $PLATFORM), which are left to the dynamic loader.
std::optional<std::string> FindThroughOrigin(const std::string& name, std::string_view search_path,
                                             const std::string& folder);

}  // namespace sayhello::internal
