/*
 * Implements the text side of the dynamic loader's search paths: spotting $ORIGIN, putting values
 * in place of $ORIGIN, $LIB and $PLATFORM, and listing the default folders. ExpandTokens matches
 * every token through TokenLength, while NamesOrigin applies its own rule for where a name ends.
 * ThisProcessLibToken asks the running process where its C library came from, and
 * DefaultLibraryFolders builds the default folder list from that answer.
 */
#include "elf/search_path.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <link.h>

namespace sayhello::internal {
namespace {

constexpr std::string_view kOrigin = "$ORIGIN";
constexpr std::string_view kBracedOrigin = "${ORIGIN}";

// The length of the token named name at the start of text ("$NAME" followed
// by its end or a slash, or "${NAME}"); 0 where there is none.
std::size_t TokenLength(std::string_view text, std::string_view name) {
  if (!text.starts_with('$')) return 0;
  const std::string_view rest = text.substr(1);
  if (rest.starts_with('{')) {
    // The braced form counts '$', '{', the name and '}'; "${LIB}" gives 3 + 3 = 6.
    return rest.substr(1).starts_with(name) && rest.substr(1 + name.size()).starts_with('}') ? name.size() + 3 : 0;
  }
  if (!rest.starts_with(name)) return 0;
  // The bare form needs the text's end or a slash right after the name: "$LIB/x" gives 4, while
  // "$LIBX" gives 0 and so stays literal text.
  return rest.size() == name.size() || rest[name.size()] == '/' ? name.size() + 1 : 0;
}

}  // namespace

std::string ThisProcessLibToken() {
  std::string folder;
  // The callback returns 1 at the first object whose last path part starts with "libc.so.", which
  // stops the walk. If no object matches, folder stays empty.
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* into) {
        const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        const std::size_t slash = name.rfind('/');
        if (slash == std::string_view::npos || !name.substr(slash + 1).starts_with("libc.so.")) return 0;
        *static_cast<std::string*>(into) = std::string(name.substr(0, slash));
        return 1;
      },
      &folder);
  std::string_view lib = folder;
  // A relative or empty folder gives no token. "/usr/lib/x86_64-linux-gnu" loses its leading "/"
  // and then "usr/", leaving "lib/x86_64-linux-gnu".
  if (!lib.starts_with('/')) return {};
  lib.remove_prefix(1);
  if (lib.starts_with("usr/")) lib.remove_prefix(4);
  return std::string(lib);
}

std::vector<std::string> DefaultLibraryFolders(std::string_view lib) {
  std::vector<std::string> folders;
  const std::string own(lib);
  for (std::string folder : {"/" + own, "/usr/" + own, std::string("/lib"), std::string("/usr/lib")}) {
    // An empty lib turns the first two entries into "/" and "/usr/", which are skipped. A lib of
    // "lib" repeats "/lib" and "/usr/lib", so only two folders come back.
    if (folder.ends_with('/') || std::find(folders.begin(), folders.end(), folder) != folders.end()) continue;
    folders.push_back(std::move(folder));
  }
  return folders;
}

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

std::optional<std::string> ExpandTokens(std::string_view text, const PathTokens& tokens, bool* through_origin) {
  const std::array<std::pair<std::string_view, const std::string*>, 3> kTokens = {{
      {"ORIGIN", &tokens.origin},
      {"LIB", &tokens.lib},
      {"PLATFORM", &tokens.platform},
  }};
  std::string out;
  // Cleared first, so a caller reads false both for text with no token and for a failed expansion.
  if (through_origin != nullptr) *through_origin = false;
  while (!text.empty()) {
    const std::size_t dollar = text.find('$');
    out.append(text.substr(0, dollar));
    if (dollar == std::string_view::npos) break;
    text.remove_prefix(dollar);
    std::size_t length = 0;
    for (const auto& [name, value] : kTokens) {
      length = TokenLength(text, name);
      if (length == 0) continue;
      // One token without a value makes the whole text fail, not just that token.
      if (value->empty()) return std::nullopt;
      out += *value;
      if (through_origin != nullptr && value == &tokens.origin) *through_origin = true;
      break;
    }
    // No token matched, so the '$' is copied as is and scanning resumes one byte on: "$$ORIGIN"
    // becomes "$" followed by the origin.
    if (length == 0) {
      out += '$';
      length = 1;
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace sayhello::internal
