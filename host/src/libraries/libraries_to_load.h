// What the loader does with a module's libraries (library_resolver.h): the
// ones it hands the dynamic loader ahead of the module, so that the dynamic
// loader never looks for them by a path of the module's, or why it refuses
// the module. One rule for the loader and for sayhello-inspect's verdict:
//
// - a library loaded already is taken as it is;
// - one found outside the dynamic loader's default folders is loaded by the
//   loader itself, from a sealed copy of the bytes it checked (signed by a
//   trusted key, where keys are given, unless it is the file of a library
//   loaded already); it must answer to the name it is needed by (its
//   soname), or the dynamic loader would look for it again by that name;
// - one of the system's, in those folders, is handed over as the file found
//   where keys are given, and otherwise left to the dynamic loader;
// - with keys, a library that cannot be found, or that answers to no name
//   the loader can give it, is refused: the dynamic loader would look for it
//   by path itself, and could find a file nobody verified.
#pragma once

#include <sayhello/result.h>

#include <string>
#include <vector>

#include "libraries/library_resolver.h"
#include "system/descriptor.h"

namespace sayhello::internal {

// The libraries of graph to hand the dynamic loader ahead of the module, in
// the order to load them: each after the ones it needs, otherwise in the
// order they are needed. Fails with "library 'PATH': CAUSE" for one the
// loader refuses, or with the library that cannot be found.
Result<std::vector<const ResolvedLibrary*>> LibrariesToLoad(const LibraryGraph& graph, bool keys_given);

struct LoadableLibrary {
  std::string needed;     // the name the module needs it by
  Descriptor descriptor;  // what the dynamic loader opens: a sealed copy, or the file found
  std::string real_path;  // of the file found, for messages
};

// The descriptors to hand over for libraries (above): a sealed copy of the
// bytes checked for each of the module's own, the file found for each of
// the system's.
Result<std::vector<LoadableLibrary>> LoadableLibraries(const std::vector<const ResolvedLibrary*>& libraries);

}  // namespace sayhello::internal
