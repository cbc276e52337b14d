#include "loading/descriptor_load.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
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
