// The one resolver of the libraries a module needs: where the dynamic loader
// would find each, found without loading anything, as one graph built from
// the facts of the module's one reading. The loader takes from it the
// libraries it loads itself (libraries_to_load.h); sayhello-inspect, the
// libraries that cannot be found and whether the loader would take the rest.
//
// A library is looked for, for the object that needs it, in the DT_RPATH of
// that object and of those that needed it in turn (unless it has a
// DT_RUNPATH), in LD_LIBRARY_PATH, in its DT_RUNPATH, then (unless it asks
// for none by DF_1_NODEFLIB) in the dynamic loader's cache and its default
// folders; each folder also through its glibc-hwcaps subfolders. $ORIGIN is
// the real folder of the object that needs it: the loader hands the dynamic
// loader every library it loads itself by a descriptor, and finds what those
// need itself. An empty or relative entry stands for a folder below the
// process's current folder, as for the dynamic loader. A file that is no
// x86-64 library is passed over, as the dynamic loader passes it over. A
// name a loaded library answers to is taken as it is (loaded_libraries.h).
//
// Each file is read once however often it is found, with its signature
// verified first where trusted keys are given and it lies outside the
// dynamic loader's default folders (and is not the file of a library loaded
// already): then its bytes are not decoded, nor the search continued past
// it, unless it verifies. A library found outside those folders is checked
// as the loader checks it, as one the loader loads itself.
//
// What this cannot see: a host program's own DT_RPATH, which the dynamic
// loader also searches for a module that has no DT_RUNPATH.
#pragma once

#include <sayhello/result.h>
#include <sayhello/trusted_key.h>

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "elf/elf_loading_check.h"
#include "elf/module_file.h"
#include "libraries/search_places.h"

namespace sayhello::internal {

// Whom the libraries are resolved for.
enum class Resolving {
  // The loader, loading in this process: a library loaded here already is
  // taken as it is.
  kForThisProcess,
  // The loader, loading in a helper process of its own, which is to get what
  // this process would: a library loaded here already is found as the file
  // it was loaded from.
  kForHelper,
  // sayhello-inspect: the libraries of the default folders are read for what
  // they need in turn too, to find every library that cannot be found.
  kForInspection,
};

// A file the search came upon, read once however often it is found.
struct LibraryFile {
  std::string path;       // as the search spelt it: its signature lies beside it
  std::string real_path;  // symbolic links resolved
  bool system = false;    // it lies in one of the dynamic loader's default folders
  // Outside them, with trusted keys: verified, or the file of a library
  // loaded already, which needs no signature.
  ModuleFile file{};  // open; the part the dynamic loader reads (only its ELF header, for the system's in a load)
  // Why the loader refuses it: its signature, or the checks.
  std::optional<Failure> refusal;
  bool usable = false;            // an x86-64 library, where it was not refused
  std::optional<ElfFacts> facts;  // what it needs, and its soname, where they could be read
};

struct ResolvedLibrary {
  enum class Place {
    kLoaded,   // a library loaded already answers to the name
    kFound,    // file
    kMissing,  // found nowhere
  };
  std::string name;  // the name it is needed by
  // The libraries through which the module needs it, by the names they are
  // needed by, from the module's own need on (none where the module needs
  // it itself).
  std::vector<std::string> through;
  Place place = Place::kMissing;
  LibraryFile* file = nullptr;     // kFound
  std::vector<std::size_t> needs;  // what file needs, resolved through it: indices in the graph
  // Needed through a library of the system's, which the dynamic loader
  // loads as it is and finds what it needs itself (the graph follows those
  // for sayhello-inspect alone, to name what cannot be found).
  bool through_the_system = false;
};

struct LibraryGraph {
  // In the order the dynamic loader looks for them: breadth first.
  std::vector<ResolvedLibrary> libraries;
  std::vector<std::size_t> module_needs;  // indices, in DT_NEEDED order
};

class LibraryResolver {
 public:
  LibraryResolver(SearchPlaces places, Resolving resolving, std::span<const TrustedKey> keys = {})
      : places_(std::move(places)), resolving_(resolving), keys_(keys) {}
  LibraryResolver(const LibraryResolver&) = delete;
  LibraryResolver& operator=(const LibraryResolver&) = delete;

  // The libraries a module with facts, lying in the real folder folder,
  // needs directly or through others. What was read is kept for the next
  // module, and the graph refers to it.
  LibraryGraph Resolve(const ElfFacts& module, const std::string& folder);

 private:
  struct Needer;
  // The file at path, read once however often it is asked for; neither
  // usable nor refused where no regular file lies there.
  LibraryFile& Probe(const std::string& path);
  // Where the dynamic loader finds name for needer; none where it does not.
  LibraryFile* Find(const std::string& name, const Needer& needer);
  // The first file the search stops at for name in the folders of
  // search_path (separated by any of separators), origin standing for
  // $ORIGIN.
  LibraryFile* FindIn(const std::string& name, std::string_view search_path, const std::string& origin,
                      std::string_view separators);
  LibraryFile* FindInFolder(const std::string& name, const std::string& folder);
  // The file a library loaded in this process was loaded from, where its
  // name still leads to that file.
  LibraryFile* LoadedFile(const LoadedLibrary& loaded);
  // A path as the dynamic loader takes it: one without a leading slash lies
  // below the current folder.
  std::string Absolute(const std::string& path) const;
  // Whether the graph follows what file needs.
  bool Follows(const LibraryFile& file) const;

  SearchPlaces places_;
  Resolving resolving_;
  std::span<const TrustedKey> keys_;
  std::map<std::string, LibraryFile> files_;  // by path; a map keeps each where it is
};

}  // namespace sayhello::internal
