#include "descriptor_load.h"

#include <climits>
#include <vector>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error_text.h"
#include "origin_dependencies.h"

namespace sayhello::internal {

std::string DescriptorName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Result<std::string> RealPathOf(int fd) {
  char target[PATH_MAX];
  const ssize_t length = readlink(DescriptorName(fd).c_str(), target, sizeof target - 1);
  if (length < 0) return Result<std::string>::Failure("cannot find its real path: " + ErrorText(errno));
  std::string path(target, static_cast<std::size_t>(length));
  // A name removed or replaced since the file was opened comes with this
  // mark; the path it names is still where the file was found.
  constexpr std::string_view kRemoved = " (deleted)";
  if (!path.ends_with(kRemoved)) return Result<std::string>::Success(std::move(path));
  struct stat opened {};
  struct stat named {};
  const bool still_named = fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 &&
                           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
  if (!still_named) path.resize(path.size() - kRemoved.size());
  return Result<std::string>::Success(std::move(path));
}

namespace {

std::string DynamicLoaderError() {
  const char* reason = dlerror();
  return reason != nullptr ? reason : "refused by the dynamic loader";
}

// Libraries loaded ahead of the module; the module holds them once it is
// loaded, so these references go when loading is over.
class Preloaded {
 public:
  Preloaded() = default;
  Preloaded(const Preloaded&) = delete;
  Preloaded& operator=(const Preloaded&) = delete;
  ~Preloaded() {
    for (void* handle : handles_) dlclose(handle);
  }
  void Add(void* handle) { handles_.push_back(handle); }

 private:
  std::vector<void*> handles_;
};

}  // namespace

Result<void*> LoadDescriptor(int fd, const std::string& real_path) {
  const std::string folder = real_path.substr(0, real_path.rfind('/'));
  Preloaded dependencies;
  for (const std::string& library : OriginDependencies(fd, folder)) {
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return Result<void*>::Failure(DynamicLoaderError());
    dependencies.Add(handle);
  }
  void* module = dlopen(DescriptorName(fd).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return Result<void*>::Failure(DynamicLoaderError());
  return Result<void*>::Success(module);
}

}  // namespace sayhello::internal
