#include "loading/descriptor_load.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system/error_text.h"

namespace sayhello::internal {

std::string DescriptorName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Result<std::string> RealPathOf(int fd) {
  char target[PATH_MAX];
  const ssize_t length = readlink(DescriptorName(fd).c_str(), target, sizeof target - 1);
  if (length < 0) return Failure(FailureKind::kResource, "cannot find its real path: " + ErrorText(errno));
  std::string path(target, static_cast<std::size_t>(length));
  // A name removed or replaced since the file was opened comes with this
  // mark; the path it names is still where the file was found.
  constexpr std::string_view kRemoved = " (deleted)";
  if (!path.ends_with(kRemoved)) return path;
  struct stat opened {};
  struct stat named {};
  const bool still_named = fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 &&
                           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
  if (!still_named) path.resize(path.size() - kRemoved.size());
  return path;
}

bool IsLoaded(const std::string& needed) {
  void* handle = dlopen(needed.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

bool StillLoaded(const std::string& name) {
  // Asked of the list of loaded objects rather than by dlopen(RTLD_NOLOAD),
  // which opens the file behind a name it does not know.
  return dl_iterate_phdr(
             [](dl_phdr_info* info, std::size_t, void* wanted) {
               return std::strcmp(info->dlpi_name, static_cast<const std::string*>(wanted)->c_str()) == 0 ? 1 : 0;
             },
             const_cast<std::string*>(&name)) != 0;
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

Result<void*> LoadDescriptors(int fd, const std::vector<LibraryDescriptor>& libraries) {
  Preloaded dependencies;
  for (const LibraryDescriptor& library : libraries) {
    if (IsLoaded(library.needed)) continue;
    void* handle = dlopen(DescriptorName(library.fd).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return Failure(FailureKind::kIncompatible, DynamicLoaderError());
    dependencies.Add(handle);
  }
  void* module = dlopen(DescriptorName(fd).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return Failure(FailureKind::kIncompatible, DynamicLoaderError());
  return module;
}

}  // namespace sayhello::internal
