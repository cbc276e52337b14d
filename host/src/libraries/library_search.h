// Where the dynamic loader would find the libraries a module needs, found
// without loading anything: the names are looked for as the dynamic loader
// looks for them, and the libraries found are read for what they need in
// turn. sayhello-inspect tells by this, without running any of a module's
// code, that a module will not load because a library cannot be found.
//
// A library is looked for, for the object that needs it, in the DT_RPATH of
// that object and of those that needed it in turn (unless it has a
// DT_RUNPATH), in LD_LIBRARY_PATH, in its DT_RUNPATH, then (unless it asks
// for none by DF_1_NODEFLIB) in the dynamic loader's cache and its default
// folders; each folder also through its glibc-hwcaps subfolders. $ORIGIN is
// the folder of the object that needs it: the real one for the module and for
// the libraries the loader loads for it from the module's folder, as the
// loader gives them; otherwise the one it was found in. A file that is no
// x86-64 library is passed over, as the dynamic loader passes it over.
//
// What this cannot see: a host's own run path (DT_RPATH of the program, which
// the dynamic loader also searches for libraries a module needs), and
// libraries a host has loaded before, which the dynamic loader takes as they
// are; of the latter, it counts those loaded in this process.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "elf/elf_loading_check.h"
#include "elf/module_file.h"
#include "libraries/library_cache.h"
#include "libraries/origin_dependencies.h"

namespace sayhello::internal {

// Where libraries are looked for, besides the objects' own search paths.
struct SearchPlaces {
  std::string library_path;                   // LD_LIBRARY_PATH
  LibraryCache cache;                         // /etc/ld.so.cache
  std::vector<std::string> default_folders;   // searched last
  PathTokens tokens;                          // $LIB and $PLATFORM; $ORIGIN is each object's
  std::set<std::string, std::less<>> loaded;  // names of libraries the process has loaded

  // This process's: its environment, the cache, the dynamic loader's
  // default folders and the values it gives $LIB and $PLATFORM here, and the
  // libraries loaded in it.
  static SearchPlaces OfThisProcess();
};

// A library that cannot be found: its name, and the libraries through which
// the module needs it, from the module's own need on (none where the module
// needs it itself).
struct MissingLibrary {
  std::string name;
  std::vector<std::string> through;
};

class LibrarySearch {
 public:
  explicit LibrarySearch(SearchPlaces places) : places_(std::move(places)) {}
  LibrarySearch(const LibrarySearch&) = delete;
  LibrarySearch& operator=(const LibrarySearch&) = delete;

  // The libraries a module with facts, lying in the real folder folder, needs
  // directly or through others and that cannot be found, in the order the
  // dynamic loader would look for them (breadth first). What was read is
  // kept for the next module.
  std::vector<MissingLibrary> FindMissing(const ElfFacts& module, const std::string& folder);

 private:
  // A file the dynamic loader might take for a library.
  struct Candidate {
    std::string path;
    bool usable = false;            // a file of an x86-64 library
    FileId id{};                    // where usable
    std::optional<ElfFacts> needs;  // where its needs could be read
  };
  // An object whose needs are looked for: the module, or a library found.
  struct Needer {
    const ElfFacts* facts;
    std::string origin;         // its folder, for $ORIGIN
    const Needer* needed_by;    // none for the module
    std::string name;           // the name it was needed by
    bool loaded_by_the_loader;  // the module, or a library loaded with it from its folder
  };
  struct Found {
    const Candidate* candidate;
    bool through_origin;  // by a search path entry with $ORIGIN
  };

  // The file at path, read once however often it is asked for.
  const Candidate& Probe(const std::string& path);
  // Where the dynamic loader finds name for needer; none where it does not.
  std::optional<Found> Find(const std::string& name, const Needer& needer);
  // The first usable file for name in the folders of search_path (separated
  // by any of separators), origin standing for $ORIGIN.
  std::optional<Found> FindIn(const std::string& name, std::string_view search_path, const std::string& origin,
                              std::string_view separators);
  std::optional<Found> FindInFolder(const std::string& name, const std::string& folder);

  SearchPlaces places_;
  std::map<std::string, Candidate> candidates_;  // by path
};

}  // namespace sayhello::internal
