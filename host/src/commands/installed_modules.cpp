#include "commands/installed_modules.h"

#include <filesystem>
#include <system_error>

namespace sayhello::internal {

std::optional<std::string> InstalledModuleFolder() {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  // The ways from bin/ are fixed by the build: an installation puts modules
  // in its library folder (the multiarch one on Debian), the build tree in
  // lib/. Where both are one folder, either answer is right.
  for (const char* way : {SAYHELLO_MODULES_FROM_BINDIR, SAYHELLO_BUILD_MODULES_FROM_BINDIR}) {
    const fs::path folder = (self.parent_path() / way).lexically_normal();
    if (fs::is_directory(folder, error)) return folder.string();
  }
  return std::nullopt;
}

}  // namespace sayhello::internal
