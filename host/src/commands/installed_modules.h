// Where the modules installed beside a command lie, for messages that point
// the user there: modules are named by their paths and never searched for.
#pragma once

#include <optional>
#include <string>

namespace sayhello::internal {

// The module folder of the tree the running program belongs to, from its own
// real path: an installation's <libdir>/sayhello/ or a build tree's
// lib/sayhello/, whichever exists beside its bin/ folder, installation first;
// none where neither does.
std::optional<std::string> InstalledModuleFolder();

}  // namespace sayhello::internal
