// The libraries loaded in this process, as the dynamic loader records them:
// the name each was opened by, its soname, and the file it was loaded from.
// A library a module needs by a name one of them answers to is taken as it
// is; none of its files is opened for that.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elf/module_file.h"

namespace sayhello::internal {

struct LoadedLibrary {
  std::string name;    // as the dynamic loader opened it: a path, "/proc/self/fd/N", or none
  std::string soname;  // DT_SONAME, where it has one
};

class LoadedLibraries {
 public:
  LoadedLibraries() = default;  // none

  // This process's, now.
  static LoadedLibraries OfThisProcess();
  // Libraries that answer to these names alone, with no file: for tests.
  static LoadedLibraries Named(const std::vector<std::string>& sonames);

  // The library the dynamic loader takes for a need of name: one whose
  // soname is name, or that was opened by name (for a need by path), or,
  // having no soname, by a path ending in name. None where no library
  // answers to it.
  const LoadedLibrary* Answering(std::string_view name) const;
  // The file behind library's name, where it names one (a descriptor's name,
  // as the loader's sealed copies have, names none): asked of the file
  // system once, the first time any file is asked for.
  std::optional<FileId> FileOf(const LoadedLibrary& library) const;
  // Whether id is the file of a loaded library, whatever path leads to it.
  bool HoldsFile(const FileId& id) const;

 private:
  const std::vector<std::optional<FileId>>& Files() const;

  std::vector<LoadedLibrary> libraries_;
  mutable std::vector<std::optional<FileId>> files_;  // by library, once asked for
  mutable bool files_known_ = false;
};

}  // namespace sayhello::internal
