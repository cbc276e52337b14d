#include "libraries/search_places.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <sys/auxv.h>
#include <unistd.h>

namespace sayhello::internal {
namespace {

std::string& StartingLibraryPath() {
  static std::string path;
  return path;
}

// Read once, as this library is loaded (by a host, at its start, in most
// cases), before any thread could change the environment.
[[gnu::constructor]] void ReadStartingLibraryPath() {
  if (const char* path = std::getenv("LD_LIBRARY_PATH")) StartingLibraryPath() = path;  // NOLINT(concurrency-mt-unsafe)
}

// What the dynamic loader of this process gives $LIB and $PLATFORM: the
// same for the life of the process.
const PathTokens& ThisProcessTokens() {
  static const PathTokens tokens = [] {
    PathTokens found;
    found.lib = ThisProcessLibToken();
    // The kernel hands the platform's name over as an address in the
    // auxiliary vector.
    if (const auto platform = getauxval(AT_PLATFORM); platform != 0) {
      found.platform = reinterpret_cast<const char*>(platform);  // NOLINT(performance-no-int-to-ptr)
    }
    return found;
  }();
  return tokens;
}

std::string CurrentFolder() {
  char folder[PATH_MAX];
  return getcwd(folder, sizeof folder) != nullptr ? folder : ".";
}

}  // namespace

SearchPlaces SearchPlaces::OfThisProcess() {
  SearchPlaces places;
  places.library_path = StartingLibraryPath();
  places.tokens = ThisProcessTokens();
  places.default_folders = DefaultLibraryFolders(places.tokens.lib);
  places.current_folder = CurrentFolder();
  places.loaded = LoadedLibraries::OfThisProcess();
  return places;
}

const LibraryCache& SearchPlaces::Cache() {
  if (!cache) cache = LibraryCache::Read();
  return *cache;
}

bool IsDefaultLibraryFolder(const std::string& folder) {
  // Each resolved once, as /lib is a link to /usr/lib where /usr is merged.
  static const std::vector<std::string> folders = [] {
    std::vector<std::string> real;
    for (const std::string& folder : DefaultLibraryFolders(ThisProcessTokens().lib)) {
      char resolved[PATH_MAX];
      if (realpath(folder.c_str(), resolved) != nullptr) real.emplace_back(resolved);
    }
    return real;
  }();
  return std::find(folders.begin(), folders.end(), folder) != folders.end();
}

}  // namespace sayhello::internal
