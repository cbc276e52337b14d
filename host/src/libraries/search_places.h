// Where the dynamic loader looks for the libraries an object needs, besides
// the object's own search path: LD_LIBRARY_PATH, its cache and its default
// folders; the values it gives $LIB and $PLATFORM; the folder that empty
// and relative search path entries stand in; the libraries loaded already.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "elf/search_path.h"
#include "libraries/library_cache.h"
#include "libraries/loaded_libraries.h"

namespace sayhello::internal {

struct SearchPlaces {
  // As the dynamic loader read it when this process started; the loader
  // library reads it as it is loaded, since later changes to the
  // environment do not reach the dynamic loader either.
  std::string library_path;
  // The dynamic loader's cache, read when first asked for: most needs are
  // met by libraries loaded already.
  std::optional<LibraryCache> cache;
  std::vector<std::string> default_folders;  // searched last
  PathTokens tokens;                         // $LIB and $PLATFORM; $ORIGIN is each object's
  // The folder the process is in, absolute, which an empty or relative entry
  // of a search path stands for when the dynamic loader reads it.
  std::string current_folder;
  LoadedLibraries loaded;

  // This process's, now.
  static SearchPlaces OfThisProcess();

  const LibraryCache& Cache();
};

// Whether folder, a real path, is one of the dynamic loader's default
// folders for libraries (on Debian /usr/lib/x86_64-linux-gnu and /usr/lib,
// and /lib/x86_64-linux-gnu and /lib where /usr is merged), each taken with
// its symbolic links resolved.
bool IsDefaultLibraryFolder(const std::string& folder);

}  // namespace sayhello::internal
