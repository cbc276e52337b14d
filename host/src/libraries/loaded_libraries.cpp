#include "libraries/loaded_libraries.h"

#include <algorithm>

#include <elf.h>
#include <link.h>
#include <sys/stat.h>

namespace sayhello::internal {
namespace {

// The soname of a loaded object, read from its dynamic section in memory.
// The dynamic loader turns the addresses there into run-time addresses in
// place, except in a dynamic section it mapped read-only (the vDSO's), whose
// addresses are still the object's own: an address below the object's base
// is one of those.
std::string SonameInMemory(const dl_phdr_info& info) {
  const Elf64_Dyn* dynamic = nullptr;
  for (Elf64_Half i = 0; i < info.dlpi_phnum; ++i) {
    if (info.dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
    const Elf64_Addr address = info.dlpi_addr + info.dlpi_phdr[i].p_vaddr;
    dynamic = reinterpret_cast<const Elf64_Dyn*>(address);  // NOLINT(performance-no-int-to-ptr)
  }
  if (dynamic == nullptr) return {};
  Elf64_Addr strings = 0;
  std::optional<Elf64_Xword> soname;
  for (const Elf64_Dyn* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
    if (entry->d_tag == DT_STRTAB) strings = entry->d_un.d_ptr;
    if (entry->d_tag == DT_SONAME) soname = entry->d_un.d_val;
  }
  if (strings == 0 || !soname) return {};
  if (strings < info.dlpi_addr) strings += info.dlpi_addr;
  return reinterpret_cast<const char*>(strings + *soname);  // NOLINT(performance-no-int-to-ptr)
}

std::string_view BaseName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// Whether a loaded library's name leads to the file it was loaded from. The
// program's own entry has no name, the vDSO's is no path; and a descriptor's
// name (the loader's sealed copies) leads to whatever that number is open
// as now, which need not be what was loaded: a host may have closed it.
bool NamesAFile(std::string_view name) {
  return name.find('/') != std::string_view::npos && !name.starts_with("/proc/self/fd/");
}

}  // namespace

LoadedLibraries LoadedLibraries::OfThisProcess() {
  LoadedLibraries loaded;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* into) {
        LoadedLibrary library;
        if (info->dlpi_name != nullptr) library.name = info->dlpi_name;
        library.soname = SonameInMemory(*info);
        static_cast<LoadedLibraries*>(into)->libraries_.push_back(std::move(library));
        return 0;
      },
      &loaded);
  return loaded;
}

LoadedLibraries LoadedLibraries::Named(const std::vector<std::string>& sonames) {
  LoadedLibraries loaded;
  for (const std::string& soname : sonames) loaded.libraries_.push_back({{}, soname});
  return loaded;
}

const LoadedLibrary* LoadedLibraries::Answering(std::string_view name) const {
  const auto answers = [name](const LoadedLibrary& library) {
    if (library.soname == name || library.name == name) return true;
    return library.soname.empty() && !library.name.empty() && BaseName(library.name) == name;
  };
  const auto found = std::find_if(libraries_.begin(), libraries_.end(), answers);
  return found != libraries_.end() ? &*found : nullptr;
}

const std::vector<std::optional<FileId>>& LoadedLibraries::Files() const {
  if (files_known_) return files_;
  files_known_ = true;
  for (const LoadedLibrary& library : libraries_) {
    struct stat status {};
    const bool is_file = NamesAFile(library.name) && stat(library.name.c_str(), &status) == 0;
    files_.push_back(is_file ? std::optional<FileId>(FileId{status.st_dev, status.st_ino}) : std::nullopt);
  }
  return files_;
}

std::optional<FileId> LoadedLibraries::FileOf(const LoadedLibrary& library) const {
  return Files()[static_cast<std::size_t>(&library - libraries_.data())];
}

bool LoadedLibraries::HoldsFile(const FileId& id) const {
  return std::any_of(Files().begin(), Files().end(), [&id](const std::optional<FileId>& file) { return file == id; });
}

}  // namespace sayhello::internal
