#include "libraries/origin_libraries.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>
#include <utility>

#include "elf/module_file_check.h"
#include "libraries/origin_dependencies.h"
#include "loading/descriptor_load.h"
#include "signatures/signed_file.h"

namespace sayhello::internal {

std::string FolderOf(const std::string& real_path) { return real_path.substr(0, real_path.rfind('/')); }

bool IsDefaultLibraryFolder(const std::string& folder) {
  // Each resolved once, as /lib is a link to /usr/lib where /usr is merged.
  static const std::vector<std::string> folders = [] {
    std::vector<std::string> real;
    for (const std::string& folder : DefaultLibraryFolders(ThisProcessLibToken())) {
      char resolved[PATH_MAX];
      if (realpath(folder.c_str(), resolved) != nullptr) real.emplace_back(resolved);
    }
    return real;
  }();
  return std::find(folders.begin(), folders.end(), folder) != folders.end();
}

namespace {

class OriginWalk {
 public:
  OriginWalk(bool leave_out_loaded, std::span<const TrustedKey> keys)
      : leave_out_loaded_(leave_out_loaded), keys_(keys) {}

  Result<void> Visit(const ElfFacts& facts, const std::string& folder) {
    if (!NamesOrigin(facts.search_path)) return Passed();
    for (const std::string& name : facts.needed_libraries) {
      // A name with a slash is a path, which the dynamic loader opens as it
      // is; most needs (the C++ runtime, the logger in a host that links it)
      // are loaded already, and asking first spares a search of the folders.
      if (name.empty() || name.find('/') != std::string::npos || names_.contains(name)) continue;
      if (leave_out_loaded_ && IsLoaded(name)) continue;
      auto path = FindThroughOrigin(name, facts.search_path, folder);
      if (!path) continue;
      names_.insert(name);
      if (auto taken = Take(name, *path); !taken) {
        // The host has it loaded already and takes it as it is; a helper
        // process, which loads only what verified, is not handed it.
        if (!keys_.empty() && IsLoaded(name)) continue;
        return taken.failure().Prefixed("library '" + *path + "': ");
      }
    }
    return Passed();
  }

  std::vector<OriginLibrary> Found() && { return std::move(found_); }

 private:
  // Reads and checks the library at path, then the ones it needs, then adds
  // it after them.
  Result<void> Take(const std::string& name, const std::string& path) {
    auto descriptor = OpenModuleFile(path);
    if (!descriptor) return descriptor.failure();
    auto real_path = RealPathOf(descriptor->get());
    if (!real_path) return real_path.failure();
    const bool the_systems = IsDefaultLibraryFolder(FolderOf(*real_path));
    auto read =
        ReadSignedFile(std::move(descriptor).value(), path, the_systems ? std::span<const TrustedKey>() : keys_);
    if (!read) return read.failure();
    ModuleFile& file = read->file;
    if (files_.contains(file.id)) return Passed();  // needed by two names
    files_.insert(file.id);
    auto image = ElfImage::Decode(file.view(), file.size);
    if (!image) return image.failure();
    auto facts = CheckLibrary(*image);
    if (!facts) return facts.failure();
    if (auto needs = Visit(*facts, FolderOf(*real_path)); !needs) return needs;
    found_.push_back({name, std::move(real_path).value(), std::move(file)});
    return Passed();
  }

  bool leave_out_loaded_;
  std::span<const TrustedKey> keys_;
  std::set<std::string> names_;
  std::set<FileId> files_;
  std::vector<OriginLibrary> found_;
};

}  // namespace

Result<std::vector<OriginLibrary>> FindOriginLibraries(const ElfFacts& facts, const std::string& folder,
                                                       bool leave_out_loaded, std::span<const TrustedKey> keys) {
  OriginWalk walk(leave_out_loaded, keys);
  if (auto visited = walk.Visit(facts, folder); !visited) return visited.failure();
  return std::move(walk).Found();
}

}  // namespace sayhello::internal
