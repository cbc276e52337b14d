#include "libraries/library_search.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>

#include "loading/descriptor_load.h"
#include "system/descriptor.h"

namespace sayhello::internal {
namespace {

// The subfolders of each folder that the dynamic loader tries first, for
// builds for newer x86-64 processors. Which of them it uses depends on the
// processor; a library in any of them counts as found.
constexpr std::string_view kHardwareSubfolders[] = {"glibc-hwcaps/x86-64-v4/", "glibc-hwcaps/x86-64-v3/",
                                                    "glibc-hwcaps/x86-64-v2/", ""};

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

// The libraries loaded in this process, by the names they were loaded by.
std::set<std::string, std::less<>> LoadedLibraries() {
  std::set<std::string, std::less<>> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* into) {
        const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (!name.empty()) static_cast<std::set<std::string, std::less<>>*>(into)->insert(BaseName(name));
        return 0;
      },
      &names);
  return names;
}

}  // namespace

SearchPlaces SearchPlaces::OfThisProcess() {
  SearchPlaces places;
  // Read once, at the start, before any thread could change the environment.
  if (const char* path = std::getenv("LD_LIBRARY_PATH")) places.library_path = path;  // NOLINT(concurrency-mt-unsafe)
  places.cache = LibraryCache::Read();
  // The kernel hands the platform's name over as an address in the
  // auxiliary vector.
  if (const auto platform = getauxval(AT_PLATFORM); platform != 0) {
    places.tokens.platform = reinterpret_cast<const char*>(platform);  // NOLINT(performance-no-int-to-ptr)
  }
  places.tokens.lib = ThisProcessLibToken();
  places.default_folders = DefaultLibraryFolders(places.tokens.lib);
  places.loaded = LoadedLibraries();
  return places;
}

std::vector<MissingLibrary> LibrarySearch::FindMissing(const ElfFacts& module, const std::string& folder) {
  // A deque keeps each needer where it is while more are added.
  std::deque<Needer> needers;
  needers.push_back({&module, folder, nullptr, {}, true});
  std::set<std::string> names;  // looked for already: the dynamic loader takes them as loaded
  std::set<FileId> files;       // read for their needs already
  std::vector<MissingLibrary> missing;
  for (std::size_t i = 0; i < needers.size(); ++i) {
    const Needer& needer = needers[i];
    for (const std::string& name : needer.facts->needed_libraries) {
      if (!names.insert(name).second || places_.loaded.contains(name)) continue;
      const std::optional<Found> found = Find(name, needer);
      if (!found) {
        MissingLibrary library{name, {}};
        for (const Needer* by = &needer; by->needed_by != nullptr; by = by->needed_by) {
          library.through.insert(library.through.begin(), by->name);
        }
        missing.push_back(std::move(library));
        continue;
      }
      const Candidate& candidate = *found->candidate;
      if (!candidate.needs || !files.insert(candidate.id).second) continue;
      // The loader loads a library it finds through $ORIGIN for the module
      // (or for such a library) itself, by its descriptor, giving its real
      // folder for $ORIGIN; the dynamic loader gives the folder it found it
      // in.
      const bool by_the_loader = needer.loaded_by_the_loader && found->through_origin;
      std::error_code error;
      const std::filesystem::path real = std::filesystem::canonical(candidate.path, error);
      needers.push_back({&*candidate.needs,
                         by_the_loader && !error ? FolderOf(real.string()) : FolderOf(candidate.path), &needer, name,
                         by_the_loader});
    }
  }
  return missing;
}

const LibrarySearch::Candidate& LibrarySearch::Probe(const std::string& path) {
  auto [at, added] = candidates_.try_emplace(path);
  Candidate& candidate = at->second;
  if (!added) return candidate;
  candidate.path = path;
  // The paths come from the module's own search path: opening a device
  // there (a tape that rewinds, a watchdog that starts) would be an effect
  // of the module. So only a regular file is opened to be read, found first
  // without opening it, then opened as that very file.
  const Descriptor found(open(path.c_str(), O_PATH | O_CLOEXEC));
  struct stat status {};
  if (!found.is_open() || fstat(found.get(), &status) != 0 || !S_ISREG(status.st_mode)) return candidate;
  auto file = ReadModuleFile(DescriptorName(found.get()));
  if (!file || !ElfImage::IsForThisPlatform(file->view())) return candidate;
  candidate.usable = true;
  candidate.id = file->id;
  // A library whose tables cannot be read is still found; what it needs in
  // turn is then not known.
  if (auto image = ElfImage::Decode(file->view(), file->size)) {
    if (auto needs = ReadNeeds(*image)) candidate.needs = std::move(needs).value();
  }
  return candidate;
}

std::optional<LibrarySearch::Found> LibrarySearch::Find(const std::string& name, const Needer& needer) {
  const PathTokens tokens{needer.origin, places_.tokens.lib, places_.tokens.platform};
  // A name with a slash is a path, which the dynamic loader opens as it is.
  if (name.find('/') != std::string::npos) {
    bool through_origin = false;
    const auto path = ExpandTokens(name, tokens, &through_origin);
    if (!path || !Probe(*path).usable) return std::nullopt;
    return Found{&Probe(*path), through_origin};
  }
  const ElfFacts& facts = *needer.facts;
  if (!facts.search_path_is_runpath) {
    for (const Needer* by = &needer; by != nullptr; by = by->needed_by) {
      if (by->facts->search_path_is_runpath) continue;
      if (auto found = FindIn(name, by->facts->search_path, by->origin, ":")) return found;
    }
  }
  // $ORIGIN there stands for the host program's folder, not known here.
  if (auto found = FindIn(name, places_.library_path, {}, ":;")) return found;
  if (facts.search_path_is_runpath) {
    if (auto found = FindIn(name, facts.search_path, needer.origin, ":")) return found;
  }
  if (facts.no_default_libraries) return std::nullopt;
  for (const std::string& path : places_.cache.Find(name)) {
    if (const Candidate& candidate = Probe(path); candidate.usable) return Found{&candidate, false};
  }
  for (const std::string& folder : places_.default_folders) {
    if (auto found = FindInFolder(name, folder)) return found;
  }
  return std::nullopt;
}

std::optional<LibrarySearch::Found> LibrarySearch::FindIn(const std::string& name, std::string_view search_path,
                                                          const std::string& origin, std::string_view separators) {
  const PathTokens tokens{origin, places_.tokens.lib, places_.tokens.platform};
  while (!search_path.empty()) {
    const std::size_t end = search_path.find_first_of(separators);
    const std::string_view entry = search_path.substr(0, end);
    search_path.remove_prefix(end == std::string_view::npos ? search_path.size() : end + 1);
    bool through_origin = false;
    const auto folder = ExpandTokens(entry, tokens, &through_origin);
    if (!folder) continue;
    // An empty entry is the current folder.
    if (auto found = FindInFolder(name, folder->empty() ? "." : *folder)) {
      found->through_origin = through_origin;
      return found;
    }
  }
  return std::nullopt;
}

std::optional<LibrarySearch::Found> LibrarySearch::FindInFolder(const std::string& name, const std::string& folder) {
  for (const std::string_view subfolder : kHardwareSubfolders) {
    std::string path = folder;
    path.append("/").append(subfolder).append(name);
    const Candidate& candidate = Probe(path);
    if (candidate.usable) return Found{&candidate, false};
  }
  return std::nullopt;
}

}  // namespace sayhello::internal
