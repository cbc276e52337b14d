// Search paths as the dynamic loader reads them: the tokens it replaces in
// a search path entry or a needed library's name, and its own default
// folders. Text only; nothing here looks at the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sayhello::internal {

// Whether text holds $ORIGIN or ${ORIGIN} as the dynamic loader reads it.
bool NamesOrigin(std::string_view text);

// What the dynamic loader puts in place of the tokens of a search path entry
// or a needed library's name: $ORIGIN (the folder of the object that needs
// the library), $LIB and $PLATFORM, each also written in braces. An empty
// value stands for one not known.
struct PathTokens {
  std::string origin;
  std::string lib;
  std::string platform;
};

// text with each token replaced by its value; through_origin, where given,
// says whether $ORIGIN was among them. None where a token has no value: the
// dynamic loader drops an entry whose token it cannot replace. A '$' that
// starts no token stands for itself, as for the dynamic loader.
std::optional<std::string> ExpandTokens(std::string_view text, const PathTokens& tokens,
                                        bool* through_origin = nullptr);

// What the dynamic loader of this process puts for $LIB: its library folder
// below the root (or below /usr), which the C library itself was loaded from
// ("lib/x86_64-linux-gnu" on Debian); empty where that is not known.
std::string ThisProcessLibToken();

// The dynamic loader's own folders, searched last, for lib its $LIB: lib at
// the root and below /usr, then lib/ at both, each once.
std::vector<std::string> DefaultLibraryFolders(std::string_view lib);

}  // namespace sayhello::internal
