#include "libraries/library_resolver.h"

#include <cerrno>
#include <deque>
#include <limits>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "elf/module_file_check.h"
#include "loading/descriptor_load.h"
#include "signatures/signed_file.h"
#include "system/descriptor.h"

namespace sayhello::internal {
namespace {

// The subfolders of each folder that the dynamic loader tries first, for
// builds for newer x86-64 processors. Which of them it uses depends on the
// processor; a library in any of them counts as found.
constexpr std::string_view kHardwareSubfolders[] = {"glibc-hwcaps/x86-64-v4/", "glibc-hwcaps/x86-64-v3/",
                                                    "glibc-hwcaps/x86-64-v2/", ""};

constexpr std::size_t kModule = std::numeric_limits<std::size_t>::max();

// Where the search for a name ends: at a library, or at a file the loader
// refuses, past which it may not look.
bool EndsSearch(const LibraryFile& file) { return file.usable || file.refusal; }

// Reads the ELF header alone of the file open as descriptor: enough to know
// that it is a library the dynamic loader would take.
Result<ModuleFile> ReadHeader(Descriptor descriptor, const struct stat& status) {
  ModuleFile file{
      std::move(descriptor), {status.st_dev, status.st_ino}, static_cast<std::uint64_t>(status.st_size), {}};
  file.bytes.resize(std::min<std::uint64_t>(file.size, sizeof(Elf64_Ehdr)));
  for (std::size_t at = 0; at < file.bytes.size();) {
    const ssize_t got =
        pread(file.descriptor.get(), file.bytes.data() + at, file.bytes.size() - at, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Failure(FailureKind::kNotFound, "cannot read");
    at += static_cast<std::size_t>(got);
  }
  return file;
}

}  // namespace

struct LibraryResolver::Needer {
  const ElfFacts* facts;
  std::string origin;       // its real folder, for $ORIGIN
  const Needer* needed_by;  // none for the module
  std::string name;         // the name it was needed by
  std::size_t index;        // in the graph; kModule for the module
};

LibraryGraph LibraryResolver::Resolve(const ElfFacts& module, const std::string& folder) {
  LibraryGraph graph;
  // A deque keeps each needer where it is while more are added.
  std::deque<Needer> needers;
  needers.push_back({&module, folder, nullptr, {}, kModule});
  std::map<std::string, std::size_t, std::less<>> resolved;  // by name: the dynamic loader looks for each once
  std::set<const LibraryFile*> followed;                     // read for their needs already
  for (std::size_t i = 0; i < needers.size(); ++i) {
    const Needer& needer = needers[i];
    for (const std::string& name : needer.facts->needed_libraries) {
      const auto [known, added] = resolved.try_emplace(name, graph.libraries.size());
      std::vector<std::size_t>& needs =
          needer.index == kModule ? graph.module_needs : graph.libraries[needer.index].needs;
      needs.push_back(known->second);
      if (!added) continue;

      ResolvedLibrary library;
      library.name = name;
      for (const Needer* by = &needer; by->needed_by != nullptr; by = by->needed_by) {
        library.through.insert(library.through.begin(), by->name);
        library.through_the_system = library.through_the_system || graph.libraries[by->index].file->system;
      }
      const LoadedLibrary* loaded = places_.loaded.Answering(name);
      LibraryFile* file = nullptr;
      if (loaded != nullptr && resolving_ != Resolving::kForHelper) {
        library.place = ResolvedLibrary::Place::kLoaded;
      } else {
        // A helper is to get the very file this process loaded, where its
        // name still leads to it; else what the search finds.
        if (loaded != nullptr) file = LoadedFile(*loaded);
        if (file == nullptr) file = Find(name, needer);
        if (file != nullptr) library.place = ResolvedLibrary::Place::kFound;
        library.file = file;
      }
      graph.libraries.push_back(std::move(library));
      if (file != nullptr && Follows(*file) && followed.insert(file).second) {
        needers.push_back({&*file->facts, FolderOf(file->real_path), &needer, name, graph.libraries.size() - 1});
      }
    }
  }
  return graph;
}

LibraryFile* LibraryResolver::LoadedFile(const LoadedLibrary& loaded) {
  const auto id = places_.loaded.FileOf(loaded);
  if (!id) return nullptr;
  LibraryFile& file = Probe(loaded.name);
  return EndsSearch(file) && file.file.id == *id ? &file : nullptr;
}

bool LibraryResolver::Follows(const LibraryFile& file) const {
  return file.usable && !file.refusal && file.facts && (!file.system || resolving_ == Resolving::kForInspection);
}

LibraryFile& LibraryResolver::Probe(const std::string& path) {
  auto [at, added] = files_.try_emplace(path);
  LibraryFile& file = at->second;
  if (!added) return file;
  file.path = path;
  // The paths come from the module's own search path: opening a device
  // there (a tape that rewinds, a watchdog that starts) would be an effect
  // of the module. So only a regular file is opened to be read, found first
  // without opening it, then opened as that very file.
  const Descriptor found(open(path.c_str(), O_PATH | O_CLOEXEC));
  struct stat status {};
  if (!found.is_open() || fstat(found.get(), &status) != 0 || !S_ISREG(status.st_mode)) return file;
  auto descriptor = OpenModuleFile(DescriptorName(found.get()));
  if (!descriptor) return file;
  auto real_path = RealPathOf(descriptor->get());
  if (!real_path) return file;
  file.real_path = std::move(real_path).value();
  file.system = IsDefaultLibraryFolder(FolderOf(file.real_path));

  const bool verify = !keys_.empty() && !file.system && !places_.loaded.HoldsFile(FileId{status.st_dev, status.st_ino});
  const bool header_only = file.system && resolving_ != Resolving::kForInspection;
  if (verify) {
    // Nothing decodes the bytes of a file whose signature does not verify:
    // the file is read whole and verified as it is read.
    auto signed_file = ReadSignedFile(std::move(descriptor).value(), path, keys_);
    if (!signed_file) {
      file.refusal = signed_file.failure();
      return file;
    }
    file.file = std::move(signed_file->file);
  } else {
    Result<ModuleFile> read =
        header_only ? ReadHeader(std::move(descriptor).value(), status) : ReadModuleFile(std::move(descriptor).value());
    // One that cannot be read is passed over, as by the dynamic loader.
    if (!read) return file;
    file.file = std::move(read).value();
  }
  file.usable = ElfImage::IsForThisPlatform(file.file.view());
  if (!file.usable || header_only) return file;

  auto image = ElfImage::Decode(file.file.view(), file.file.size);
  if (file.system) {
    // The system's are loaded as they are; what they need is still looked
    // for, where their tables tell.
    if (image) {
      if (auto needs = ReadNeeds(*image)) file.facts = std::move(needs).value();
    }
  } else if (auto checked = image ? CheckLibrary(*image) : Result<ElfFacts>(image.failure()); checked) {
    file.facts = std::move(checked).value();
  } else {
    file.refusal = checked.failure();
  }
  // sayhello-inspect loads nothing: what was read is not kept.
  if (resolving_ == Resolving::kForInspection) file.file = ModuleFile{Descriptor(), file.file.id, file.file.size, {}};
  return file;
}

LibraryFile* LibraryResolver::Find(const std::string& name, const Needer& needer) {
  const PathTokens tokens{needer.origin, places_.tokens.lib, places_.tokens.platform};
  // A name with a slash is a path, which the dynamic loader opens as it is.
  if (name.find('/') != std::string::npos) {
    const auto path = ExpandTokens(name, tokens);
    if (!path) return nullptr;
    LibraryFile& file = Probe(Absolute(*path));
    return EndsSearch(file) ? &file : nullptr;
  }
  const ElfFacts& facts = *needer.facts;
  if (!facts.search_path_is_runpath) {
    for (const Needer* by = &needer; by != nullptr; by = by->needed_by) {
      if (by->facts->search_path_is_runpath) continue;
      if (LibraryFile* file = FindIn(name, by->facts->search_path, by->origin, ":")) return file;
    }
  }
  // $ORIGIN there stands for the host program's folder, not known here.
  if (LibraryFile* file = FindIn(name, places_.library_path, {}, ":;")) return file;
  if (facts.search_path_is_runpath) {
    if (LibraryFile* file = FindIn(name, facts.search_path, needer.origin, ":")) return file;
  }
  if (facts.no_default_libraries) return nullptr;
  for (const std::string& path : places_.Cache().Find(name)) {
    if (LibraryFile& file = Probe(path); EndsSearch(file)) return &file;
  }
  for (const std::string& folder : places_.default_folders) {
    if (LibraryFile* file = FindInFolder(name, folder)) return file;
  }
  return nullptr;
}

LibraryFile* LibraryResolver::FindIn(const std::string& name, std::string_view search_path, const std::string& origin,
                                     std::string_view separators) {
  const PathTokens tokens{origin, places_.tokens.lib, places_.tokens.platform};
  // Every separator ends an entry, the last too: "a:" is "a" and the current
  // folder, as for the dynamic loader.
  for (bool more = !search_path.empty(); more;) {
    const std::size_t end = search_path.find_first_of(separators);
    const std::string_view entry = search_path.substr(0, end);
    more = end != std::string_view::npos;
    if (more) search_path.remove_prefix(end + 1);
    const auto folder = ExpandTokens(entry, tokens);
    if (!folder) continue;
    if (LibraryFile* file = FindInFolder(name, Absolute(*folder))) return file;
  }
  return nullptr;
}

LibraryFile* LibraryResolver::FindInFolder(const std::string& name, const std::string& folder) {
  for (const std::string_view subfolder : kHardwareSubfolders) {
    std::string path = folder;
    if (!path.ends_with('/')) path += '/';
    path.append(subfolder).append(name);
    if (LibraryFile& file = Probe(path); EndsSearch(file)) return &file;
  }
  return nullptr;
}

std::string LibraryResolver::Absolute(const std::string& path) const {
  if (path.starts_with('/')) return path;
  const std::string& current = places_.current_folder.empty() ? std::string(".") : places_.current_folder;
  return path.empty() ? current : current + "/" + path;
}

}  // namespace sayhello::internal
