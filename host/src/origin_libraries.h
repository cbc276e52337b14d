// The libraries the loader loads for a module: those it finds through
// $ORIGIN in its folder (see origin_dependencies.h), and those that these find
// in turn, each read once and checked as a module is, but for the note.
#pragma once

#include <sayhello/result.h>

#include <string>
#include <vector>

#include "elf_loading_check.h"
#include "module_file.h"

namespace sayhello::internal {

struct OriginLibrary {
  std::string needed;     // the name it is needed by
  std::string real_path;  // of the file read
  ModuleFile file;        // open, with the bytes that were checked
};

// The libraries that an object with facts, lying in folder, finds through
// $ORIGIN, in the order to load them: each after the ones it needs. Names
// already loaded in this process are left out when leave_out_loaded is set,
// as the dynamic loader takes those as they are; a process of its own would
// need them all. Fails with "library 'PATH': CAUSE" for one the checks refuse.
Result<std::vector<OriginLibrary>> FindOriginLibraries(const ElfFacts& facts, const std::string& folder,
                                                       bool leave_out_loaded);

// The folder of a file's real path.
std::string FolderOf(const std::string& real_path);

}  // namespace sayhello::internal
