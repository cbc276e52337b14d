// The libraries the loader loads for a module: those it finds through
// $ORIGIN in its folder (see origin_dependencies.h), and those that these find
// in turn, each read once and checked as a module is, but for the note. With
// trusted keys given, each must be signed as a module must, unless it lies in
// one of the dynamic loader's default folders: those are the system's, which
// the dynamic loader would load from there by the name alone.
#pragma once

#include <sayhello/result.h>
#include <sayhello/trusted_key.h>

#include <span>
#include <string>
#include <vector>

#include "elf/elf_loading_check.h"
#include "elf/module_file.h"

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
// need them all, but is handed, with keys given, only those whose signatures
// verify. Fails with "library 'PATH': CAUSE" for one the checks refuse, or
// whose signature keys do not verify.
Result<std::vector<OriginLibrary>> FindOriginLibraries(const ElfFacts& facts, const std::string& folder,
                                                       bool leave_out_loaded, std::span<const TrustedKey> keys);

// Whether folder, a real path, is one of the dynamic loader's default
// folders for libraries (see DefaultLibraryFolders: /usr/lib/x86_64-linux-gnu
// and /usr/lib on Debian).
bool IsDefaultLibraryFolder(const std::string& folder);

// The folder of a file's real path.
std::string FolderOf(const std::string& real_path);

}  // namespace sayhello::internal
