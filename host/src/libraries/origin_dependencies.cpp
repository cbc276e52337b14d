/*
 * Splits the search path at colons and expands each entry with folder as $ORIGIN. It returns the
 * first candidate that is a regular file, but only when that entry named $ORIGIN.
 */
#include "libraries/origin_dependencies.h"

#include <sys/stat.h>

namespace sayhello::internal {
namespace {

bool IsFile(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

std::optional<std::string> FindThroughOrigin(const std::string& name, std::string_view search_path,
                                             const std::string& folder) {
  while (!search_path.empty()) {
    const std::size_t colon = search_path.find(':');
    const std::string_view entry = search_path.substr(0, colon);
    // An empty entry, such as the middle one of "a::b", expands empty and is skipped.
    search_path.remove_prefix(colon == std::string_view::npos ? search_path.size() : colon + 1);
    bool has_origin = false;
    const auto directory = ExpandTokens(entry, {.origin = folder, .lib = {}, .platform = {}}, &has_origin);
    if (!directory || directory->empty()) continue;
    std::string candidate = *directory + "/" + name;
    if (!IsFile(candidate)) continue;
    // A file reached first through an entry without $ORIGIN is one the dynamic loader finds
    // itself, so the search ends with nothing.
    if (!has_origin) return std::nullopt;
    return candidate;
  }
  return std::nullopt;
}

}  // namespace sayhello::internal
