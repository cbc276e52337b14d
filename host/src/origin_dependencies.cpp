/*
 * Resolves needed libraries as the dynamic loader would through $ORIGIN. NamesOrigin only tells
 * whether a search path mentions $ORIGIN. Substituted puts the real folder into one
 * colon-separated entry. FindThroughOrigin walks the entries in order and gives a path only when
 * the first entry holding the file used $ORIGIN. Entries with other tokens are skipped.
 */
#include "origin_dependencies.h"

#include <cctype>

#include <sys/stat.h>

namespace sayhello::internal {
namespace {

constexpr std::string_view kOrigin = "$ORIGIN";
constexpr std::string_view kBracedOrigin = "${ORIGIN}";

// entry with every $ORIGIN and ${ORIGIN} replaced by folder; none where it
// holds another token.
std::optional<std::string> Substituted(std::string_view entry, const std::string& folder, bool& has_origin) {
  std::string out;
  has_origin = false;
  while (!entry.empty()) {
    const std::size_t dollar = entry.find('$');
    out.append(entry.substr(0, dollar));
    if (dollar == std::string_view::npos) break;
    entry.remove_prefix(dollar);
    std::size_t token = 0;
    if (entry.starts_with(kBracedOrigin)) {
      token = kBracedOrigin.size();
    } else if (entry.starts_with(kOrigin) && (entry.size() == kOrigin.size() || entry[kOrigin.size()] == '/')) {
      token = kOrigin.size();
    } else {
      // Any other token, such as $LIB, drops the whole entry.
      return std::nullopt;
    }
    out += folder;
    has_origin = true;
    entry.remove_prefix(token);
  }
  return out;
}

bool IsFile(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

bool NamesOrigin(std::string_view text) {
  for (std::size_t at = text.find('$'); at != std::string_view::npos; at = text.find('$', at + 1)) {
    const std::string_view rest = text.substr(at);
    if (rest.starts_with(kBracedOrigin)) return true;
    // The name ends where a character that could go on a name does not.
    if (rest.starts_with(kOrigin) &&
        (rest.size() == kOrigin.size() ||
         (std::isalnum(static_cast<unsigned char>(rest[kOrigin.size()])) == 0 && rest[kOrigin.size()] != '_'))) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> FindThroughOrigin(const std::string& name, std::string_view search_path,
                                             const std::string& folder) {
  while (!search_path.empty()) {
    const std::size_t colon = search_path.find(':');
    const std::string_view entry = search_path.substr(0, colon);
    // Without a colon the last entry takes the rest, ending the loop.
    search_path.remove_prefix(colon == std::string_view::npos ? search_path.size() : colon + 1);
    bool has_origin = false;
    const auto directory = Substituted(entry, folder, has_origin);
    // An empty result, as from "a::b", names no folder.
    if (!directory || directory->empty()) continue;
    std::string candidate = *directory + "/" + name;
    if (!IsFile(candidate)) continue;
    // With "/usr/lib:$ORIGIN" and the file in /usr/lib, the dynamic loader finds it itself, so
    // nothing is returned.
    if (!has_origin) return std::nullopt;
    return candidate;
  }
  return std::nullopt;
}

}  // namespace sayhello::internal
