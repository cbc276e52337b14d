#include <sayhello/module_loader.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor.h"
#include "descriptor_load.h"
#include "error_text.h"
#include "isolated_load.h"
#include "load_options.h"
#include "module_compatibility.h"
#include "module_file_check.h"
#include "module_state.h"

namespace sayhello {

namespace internal {
// The one place that makes a Module.
struct ModuleAccess {
  static Module Make(std::shared_ptr<void> library, const SayHello& plugin, std::string path,
                     ModuleMetadata metadata) {
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): counted and freed by Module
    return Module(new ModuleState(std::move(library), plugin, std::move(path), std::move(metadata)));
  }
};
}  // namespace internal

namespace {

using internal::Descriptor;

std::string Failure(const std::string& path, const std::string& cause) {
  return "cannot load module '" + path + "': " + cause;
}

struct FileId {
  dev_t device;
  ino_t inode;
  bool operator<(const FileId& other) const { return std::tie(device, inode) < std::tie(other.device, other.inode); }
};

// A module file loaded through this loader. The dynamic loader knows it by its
// descriptor's name (/proc/self/fd/N) and would take any later file opened
// under that name for it, so the descriptor stays open for as long as the
// dynamic loader may still hold the module under that name.
class LoadedFile {
 public:
  LoadedFile(FileId id, int fd, void* handle) noexcept : id_(id), fd_(fd), handle_(handle) {}
  LoadedFile(const LoadedFile&) = delete;
  LoadedFile& operator=(const LoadedFile&) = delete;
  ~LoadedFile();

  void* handle() const noexcept { return handle_; }
  FileId id() const noexcept { return id_; }
  bool pinned = false;  // guarded by the registry's lock

 private:
  FileId id_;
  int fd_;
  void* handle_;
};

// Every file loaded through this loader, by identity: loading a file that is
// loaded already reuses its descriptor's name rather than giving the dynamic
// loader another name for it, which would have to stay reserved as well.
class Registry {
 public:
  // Never destroyed: modules may be released while the process exits.
  static Registry& Instance() {
    static auto* registry = new Registry;  // NOLINT(cppcoreguidelines-owning-memory)
    return *registry;
  }

  // The loaded file open as fd (checked, lying at real_path): the one loaded
  // already, or fd's file, loaded now.
  Result<std::shared_ptr<LoadedFile>> Load(Descriptor fd, const std::string& real_path) {
    using Answer = Result<std::shared_ptr<LoadedFile>>;
    struct stat status {};
    if (fstat(fd.get(), &status) != 0) return Answer::Failure("cannot examine: " + internal::ErrorText(errno));
    const FileId id{status.st_dev, status.st_ino};

    // Recursive: a module's initialiser may load another module.
    const std::lock_guard lock(mutex_);
    if (auto known = files_.find(id); known != files_.end()) {
      if (auto loaded = known->second.lock()) return Answer::Success(std::move(loaded));
    }
    // A number that already names a module (its descriptor was closed behind
    // the loader's back) would make the dynamic loader give back that module.
    if (names_.contains(fd.get())) {
      fd = Descriptor(fcntl(fd.get(), F_DUPFD_CLOEXEC, *names_.rbegin() + 1));
      if (fd.get() < 0) return Answer::Failure("cannot open: " + internal::ErrorText(errno));
    }
    auto handle = internal::LoadDescriptor(fd.get(), real_path);
    if (!handle) return Answer::Failure(handle.error());
    names_.insert(fd.get());
    auto loaded = std::make_shared<LoadedFile>(id, fd.Release(), handle.value());
    files_[id] = loaded;
    return Answer::Success(std::move(loaded));
  }

  // Keeps file loaded until the process ends.
  void Pin(const std::shared_ptr<LoadedFile>& file) {
    const std::lock_guard lock(mutex_);
    if (file->pinned) return;
    file->pinned = true;
    pinned_.push_back(file);
  }

  // Called by a LoadedFile going away, before it unloads.
  std::unique_lock<std::recursive_mutex> Forget(FileId id) {
    std::unique_lock lock(mutex_);
    if (auto entry = files_.find(id); entry != files_.end() && entry->second.expired()) files_.erase(entry);
    return lock;
  }

  // Called once the dynamic loader no longer knows any module by fd's name.
  void FreeName(int fd) { names_.erase(fd); }

 private:
  std::recursive_mutex mutex_;
  std::map<FileId, std::weak_ptr<LoadedFile>> files_;
  std::vector<std::shared_ptr<LoadedFile>> pinned_;
  std::set<int> names_;  // descriptors whose names the dynamic loader knows
};

LoadedFile::~LoadedFile() {
  const auto lock = Registry::Instance().Forget(id_);
  dlclose(handle_);
  // Still loaded (the host or another library holds it too): its name must
  // keep naming this file, so the descriptor stays open.
  if (void* still = dlopen(internal::DescriptorName(fd_).c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
    dlclose(still);
    return;
  }
  Registry::Instance().FreeName(fd_);
  close(fd_);
}

// A module file that passed the checks, still open, and what it says of itself.
struct CheckedFile {
  Descriptor file;
  ModuleMetadata metadata;
};

// Opens and checks path.
Result<CheckedFile> OpenChecked(const std::string& path) {
  using Answer = Result<CheckedFile>;
  if (path.empty()) return Answer::Failure(Failure(path, "empty path"));
  Descriptor file = internal::OpenModuleFile(path);
  if (file.get() < 0) return Answer::Failure(Failure(path, internal::ErrorText(errno)));
  auto checked = internal::CheckModuleDescriptor(file.get(), internal::kThisHost);
  if (!checked) return Answer::Failure(Failure(path, checked.error()));
  return Answer::Success({std::move(file), std::move(checked.value().metadata)});
}

}  // namespace

Result<void> CheckModuleFile(const std::string& path) {
  auto checked = OpenChecked(path);
  if (!checked) return Result<void>::Failure(checked.error());
  return Result<void>::Success();
}

LoadResult LoadModule(const std::string& path, const LoadOptions& given) {
  const auto read = internal::ReadLoadOptions(given);
  if (!read) return LoadResult::Failure(Failure(path, read.error()));
  const LoadOptions& options = read.value();

  auto checked = OpenChecked(path);
  if (!checked) return LoadResult::Failure(checked.error());
  Descriptor file = std::move(checked.value().file);

  // From here on only this open file is used, never path again: what is
  // loaded is what was checked, whatever happens to path meanwhile.
  auto real_path = internal::RealPathOf(file.get());
  if (!real_path) return LoadResult::Failure(Failure(path, real_path.error()));
  if (options.isolate) {
    if (auto tried = internal::LoadInHelper(file.get(), *real_path, options.isolation_time_limit); !tried) {
      return LoadResult::Failure(Failure(path, tried.error()));
    }
  }

  auto loaded = Registry::Instance().Load(std::move(file), *real_path);
  if (!loaded) return LoadResult::Failure(Failure(path, loaded.error()));
  std::shared_ptr<LoadedFile> library = std::move(loaded).value();

  dlerror();
  void* plugin = dlsym(library->handle(), kPluginSymbol);
  if (plugin == nullptr) return LoadResult::Failure(Failure(path, internal::kNoPluginSymbol));

  // Only a module that passed every check is pinned in the process, so a
  // refused one is unloaded again at once.
  if (!options.unload_when_released) Registry::Instance().Pin(library);
  return LoadResult::Success(internal::ModuleAccess::Make(std::move(library), *static_cast<const SayHello*>(plugin),
                                                          std::move(real_path).value(),
                                                          std::move(checked.value().metadata)));
}

}  // namespace sayhello
