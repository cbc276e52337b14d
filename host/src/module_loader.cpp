#include <sayhello/module_loader.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include "error_text.h"
#include "module_compatibility.h"
#include "module_file_check.h"

namespace sayhello {

namespace internal {
// The one place that makes a Module.
struct ModuleAccess {
  static Module Make(std::shared_ptr<void> library, const SayHello& plugin, std::string path,
                     ModuleMetadata metadata) noexcept {
    return Module(std::move(library), plugin, std::move(path), std::move(metadata));
  }
};
}  // namespace internal

namespace {

class OpenFile {
 public:
  explicit OpenFile(const std::string& path)
      // Non-blocking, so that a FIFO at path cannot stall the host in open().
      : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string Failure(const std::string& path, const std::string& cause) {
  return "cannot load module '" + path + "': " + cause;
}

struct CheckedModule {
  std::string path;  // the path to hand to the dynamic loader
  ModuleMetadata metadata;
};

// Opens and checks path.
Result<CheckedModule> CheckAndResolve(const std::string& path) {
  using Answer = Result<CheckedModule>;
  if (path.empty()) return Answer::Failure(Failure(path, "empty path"));
  const OpenFile file(path);
  if (file.fd() < 0) return Answer::Failure(Failure(path, internal::ErrorText(errno)));
  auto checked = internal::CheckModuleDescriptor(file.fd(), internal::kThisHost);
  if (!checked) return Answer::Failure(Failure(path, checked.error()));

  // The dynamic loader searches library directories for a name without a
  // slash; an absolute path makes it load exactly the file checked here. The
  // real path also lets the module find its own libraries relative to where
  // it really lies, even when reached through a symbolic link.
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return Answer::Failure(Failure(path, internal::ErrorText(errno)));
  return Answer::Success({resolved, std::move(checked.value().metadata)});
}

}  // namespace

Result<void> CheckModuleFile(const std::string& path) {
  auto checked = CheckAndResolve(path);
  if (!checked) return Result<void>::Failure(checked.error());
  return Result<void>::Success();
}

LoadResult LoadModule(const std::string& path, const LoadOptions& options) {
  auto checked = CheckAndResolve(path);
  if (!checked) return LoadResult::Failure(checked.error());
  std::string absolute = std::move(checked.value().path);

  void* library = dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    return LoadResult::Failure(Failure(path, reason != nullptr ? reason : "refused by the dynamic loader"));
  }

  dlerror();
  void* plugin = dlsym(library, kPluginSymbol);
  if (plugin == nullptr) {
    dlclose(library);
    return LoadResult::Failure(Failure(path, std::string("it does not export ") + kPluginSymbol));
  }

  // Only a module that passed every check is pinned in the process, so a
  // refused one is unloaded again at once.
  if (!options.unload_when_released) {
    if (void* pinned = dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(pinned);
  }

  std::shared_ptr<void> handle(library, [](void* opened) { dlclose(opened); });
  return LoadResult::Success(internal::ModuleAccess::Make(std::move(handle), *static_cast<const SayHello*>(plugin),
                                                          std::move(absolute), std::move(checked.value().metadata)));
}

}  // namespace sayhello
