#include "loading/descriptor_load.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include "loading/demangled_name.h"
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

namespace {

// How many objects the dynamic loader has removed since the process started,
// as it counts them.
unsigned long long ObjectsRemoved() {
  unsigned long long removed = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t size, void* into) {
        if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
          *static_cast<unsigned long long*>(into) = info->dlpi_subs;
        }
        return 1;  // the counts come with the first object: no walk of the rest
      },
      &removed);
  return removed;
}

// The names found loaded, kept while the dynamic loader removes no object:
// asking it again takes its lock and a walk of its list of objects, for each
// name each module needs.
class NamesLoaded {
 public:
  bool Contains(const std::string& name, unsigned long long removed) {
    const std::lock_guard lock(mutex_);
    if (removed != removed_) {
      names_.clear();
      removed_ = removed;
    }
    return names_.contains(name);
  }
  // name was found loaded when removed objects had been removed.
  void Add(const std::string& name, unsigned long long removed) {
    const std::lock_guard lock(mutex_);
    if (removed == removed_) names_.insert(name);
  }

 private:
  std::mutex mutex_;
  unsigned long long removed_ = 0;
  std::set<std::string, std::less<>> names_;
};

}  // namespace

bool IsLoaded(const std::string& needed) {
  static auto* known = new NamesLoaded;  // NOLINT(cppcoreguidelines-owning-memory): kept until the process ends
  const unsigned long long removed = ObjectsRemoved();
  if (known->Contains(needed, removed)) return true;
  void* handle = dlopen(needed.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  // Counted before asking: a removal meanwhile leaves the name out.
  known->Add(needed, removed);
  return true;
}

const void* PlaceOf(void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return nullptr;
  return map->l_ld;
}

bool StillLoaded(const void* place, const std::string& name) {
  // Found by address in the dynamic loader's sorted table of objects rather
  // than by a walk of every loaded object's name.
  dl_find_object found{};
  return place != nullptr && _dl_find_object(const_cast<void*>(place), &found) == 0 && found.dlfo_link_map != nullptr &&
         found.dlfo_link_map->l_name != nullptr && name == found.dlfo_link_map->l_name;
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

Result<DescriptorObjects> LoadDescriptorObjects(int fd, const std::vector<LibraryDescriptor>& libraries) {
  DescriptorObjects objects;
  Preloaded dependencies;
  for (const LibraryDescriptor& library : libraries) {
    if (IsLoaded(library.needed)) {
      objects.library_places.push_back(nullptr);
      continue;
    }
    void* handle = dlopen(DescriptorName(library.fd).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return Failure(FailureKind::kIncompatible, DynamicLoaderError());
    dependencies.Add(handle);
    objects.library_places.push_back(PlaceOf(handle));
  }
  objects.module = dlopen(DescriptorName(fd).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (objects.module == nullptr) return Failure(FailureKind::kIncompatible, DynamicLoaderError());
  objects.module_place = PlaceOf(objects.module);
  return objects;
}

Result<void*> LoadDescriptors(int fd, const std::vector<LibraryDescriptor>& libraries) {
  auto objects = LoadDescriptorObjects(fd, libraries);
  if (!objects) return objects.failure();
  return objects->module;
}

namespace {

bool InSymbolName(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '$';
}

// Text with each mangled C++ name in it (a word starting with _Z) given as
// its demangled form.
std::string Demangled(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const bool word_start = at == 0 || !InSymbolName(text[at - 1]);
    if (!word_start || !text.substr(at).starts_with("_Z")) {
      out += text[at++];
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && InSymbolName(text[end])) ++end;
    out += DemangledName(std::string(text.substr(at, end - at)));
    at = end;
  }
  return out;
}

// Whether text holds name at at, as a whole name: /proc/self/fd/1 is not in
// /proc/self/fd/12.
bool NameAt(std::string_view text, std::size_t at, std::string_view name) {
  if (name.empty() || !text.substr(at).starts_with(name)) return false;
  const std::size_t after = at + name.size();
  return after == text.size() || std::isdigit(static_cast<unsigned char>(text[after])) == 0;
}

}  // namespace

std::vector<LibraryDescriptor> NumberedFrom(std::vector<LibraryDescriptor> libraries, int first_fd) {
  for (LibraryDescriptor& library : libraries) library.fd = first_fd++;
  return libraries;
}

Failure DynamicLoaderRefusal(std::string_view message, int module_fd, const std::string& module_path,
                             const std::vector<LibraryDescriptor>& libraries) {
  struct Handed {
    std::string name;
    std::string real_path;
  };
  std::vector<Handed> files{{DescriptorName(module_fd), module_path}};
  for (const LibraryDescriptor& library : libraries) {
    files.push_back({DescriptorName(library.fd), library.real_path.empty() ? library.needed : library.real_path});
  }
  std::string cause;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string opening = files[i].name + ": ";
    if (!message.starts_with(opening)) continue;
    message.remove_prefix(opening.size());
    if (i > 0) cause = "library '" + files[i].real_path + "': ";
    break;
  }
  for (std::size_t at = 0; at < message.size();) {
    const auto named =
        std::find_if(files.begin(), files.end(), [&](const Handed& file) { return NameAt(message, at, file.name); });
    if (named == files.end()) {
      cause += message[at++];
      continue;
    }
    cause += named->real_path;
    at += named->name.size();
  }
  return Failure(FailureKind::kIncompatible, Demangled(cause));
}

}  // namespace sayhello::internal
