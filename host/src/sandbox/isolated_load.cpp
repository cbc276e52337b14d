#include "sandbox/isolated_load.h"

#include "sandbox/sandbox_process.h"

namespace sayhello::internal {

Result<void> LoadInHelper(int fd, const std::string& real_path, const std::vector<LibraryDescriptor>& libraries,
                          std::chrono::milliseconds time_limit) {
  const SandboxLimits limits{time_limit, time_limit, 0, 0};
  // Loaded: the helper is ended with the object, before this returns.
  auto loaded = SandboxProcess::Start(fd, real_path, libraries, limits, SandboxProcess::Mode::kTrial);
  if (!loaded) return loaded.failure();
  return Result<void>::Success();
}

}  // namespace sayhello::internal
