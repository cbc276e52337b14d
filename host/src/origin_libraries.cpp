#include "origin_libraries.h"

#include <set>
#include <utility>

#include "descriptor_load.h"
#include "module_file_check.h"
#include "origin_dependencies.h"

namespace sayhello::internal {

std::string FolderOf(const std::string& real_path) { return real_path.substr(0, real_path.rfind('/')); }

namespace {

class OriginWalk {
 public:
  explicit OriginWalk(bool leave_out_loaded) : leave_out_loaded_(leave_out_loaded) {}

  Check Visit(const ElfFacts& facts, const std::string& folder) {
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
      if (auto taken = Take(name, *path); !taken) return Failure("library '" + *path + "': " + taken.error());
    }
    return Passed();
  }

  std::vector<OriginLibrary> Found() && { return std::move(found_); }

 private:
  // Reads and checks the library at path, then the ones it needs, then adds
  // it after them.
  Check Take(const std::string& name, const std::string& path) {
    auto file = ReadModuleFile(path);
    if (!file) return file.failure();
    if (files_.contains(file->id)) return Passed();  // needed by two names
    files_.insert(file->id);
    auto real_path = RealPathOf(file->descriptor.get());
    if (!real_path) return real_path.failure();
    auto image = ElfImage::Decode(file->view(), file->size);
    if (!image) return image.failure();
    auto facts = CheckLibrary(*image);
    if (!facts) return facts.failure();
    if (auto needs = Visit(*facts, FolderOf(*real_path)); !needs) return needs;
    found_.push_back({name, std::move(real_path).value(), std::move(file).value()});
    return Passed();
  }

  bool leave_out_loaded_;
  std::set<std::string> names_;
  std::set<FileId> files_;
  std::vector<OriginLibrary> found_;
};

}  // namespace

Result<std::vector<OriginLibrary>> FindOriginLibraries(const ElfFacts& facts, const std::string& folder,
                                                       bool leave_out_loaded) {
  OriginWalk walk(leave_out_loaded);
  if (auto visited = walk.Visit(facts, folder); !visited) return visited.failure();
  return std::move(walk).Found();
}

}  // namespace sayhello::internal
