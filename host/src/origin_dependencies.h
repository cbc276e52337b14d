// The libraries a module finds through $ORIGIN in its search path.
//
// A module loaded by its descriptor's name (/proc/self/fd/N) gets
// /proc/self/fd as its $ORIGIN, so the dynamic loader would look for such
// libraries in the wrong folder. The loader reads the module's DT_NEEDED and
// DT_RUNPATH (or DT_RPATH) entries itself, puts the module's real folder in
// place of $ORIGIN and ${ORIGIN}, and loads what it finds there by its real
// path first; the dynamic loader then matches the module's DT_NEEDED names
// against those libraries' sonames.
#pragma once

#include <string>
#include <vector>

namespace sayhello::internal {

// The paths, in its real folder, of the libraries that the module open as fd (a file that
// passed the module checks) would find through an $ORIGIN entry of its search
// path, given the folder it really lies in; in DT_NEEDED order. Left out are
// names already loaded in the process (the dynamic loader takes those as they
// are), names that an entry before the first matching $ORIGIN entry provides
// (the dynamic loader finds those itself), and entries with other tokens
// ($LIB, $PLATFORM). An unreadable dynamic section gives an empty list: the
// dynamic loader's own search then decides.
std::vector<std::string> OriginDependencies(int fd, const std::string& folder);

}  // namespace sayhello::internal
