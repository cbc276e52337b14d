// Finding the libraries a module needs as the dynamic loader finds them,
// without loading anything: the dynamic loader's cache read by hand, and the
// search through run paths, LD_LIBRARY_PATH, the cache and the default
// folders, over real libraries in scratch folders.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "libraries/library_cache.h"
#include "libraries/library_search.h"
#include "support/loaded_plugin.h"
#include "support/scratch_folder.h"

namespace sayhello::testing {
namespace {

namespace fs = std::filesystem;
using internal::ElfFacts;
using internal::LibraryCache;
using internal::LibrarySearch;
using internal::MissingLibrary;
using internal::SearchPlaces;

constexpr char kElsewhereDir[] = SAYHELLO_TEST_ELSEWHERE_DIR;
constexpr char kElsewhere[] = "libfixture_elsewhere.so";
constexpr char kNeedsElsewhere[] = "libfixture_needs_elsewhere.so";
constexpr std::uint32_t kX8664 = 0x0303;  // the entries the dynamic loader takes here

struct CacheEntry {
  std::uint32_t flags;
  std::string name;
  std::string path;
};

void Put32(std::vector<unsigned char>& bytes, std::uint32_t value) {
  const auto* raw = reinterpret_cast<const unsigned char*>(&value);
  bytes.insert(bytes.end(), raw, raw + sizeof value);
}

// A cache as ldconfig writes it: the header, the entries, then their strings,
// whose offsets count from the header; with after_old_table, behind an empty
// table of the format before it.
std::vector<unsigned char> CacheBytes(const std::vector<CacheEntry>& entries, bool after_old_table = false) {
  std::vector<unsigned char> bytes;
  if (after_old_table) {
    const std::string old_magic = "ld.so-1.7.0";
    bytes.assign(old_magic.begin(), old_magic.end());
    bytes.push_back(0);
    Put32(bytes, 0);  // no entries: the new table follows at 16, 8-aligned
  }
  const std::size_t start = bytes.size();
  const std::string magic = "glibc-ld.so.cache1.1";
  bytes.insert(bytes.end(), magic.begin(), magic.end());
  Put32(bytes, static_cast<std::uint32_t>(entries.size()));
  std::string strings;
  for (const CacheEntry& entry : entries) strings += entry.name + '\0' + entry.path + '\0';
  Put32(bytes, static_cast<std::uint32_t>(strings.size()));
  bytes.push_back(2);  // little endian
  bytes.resize(start + 48, 0);
  std::uint32_t at = static_cast<std::uint32_t>(48 + entries.size() * 24);
  for (const CacheEntry& entry : entries) {
    Put32(bytes, entry.flags);
    Put32(bytes, at);
    Put32(bytes, at + static_cast<std::uint32_t>(entry.name.size()) + 1);
    Put32(bytes, 0);
    Put32(bytes, 0);
    Put32(bytes, 0);
    at += static_cast<std::uint32_t>(entry.name.size() + entry.path.size() + 2);
  }
  bytes.insert(bytes.end(), strings.begin(), strings.end());
  return bytes;
}

const std::vector<CacheEntry> kEntries = {
    {kX8664, "libfoo.so.1", "/a/libfoo.so.1"},   {0x0001, "libfoo.so.1", "/libc5/libfoo.so.1"},  // an older C library's
    {0x0803, "libfoo.so.1", "/x32/libfoo.so.1"},                                                 // 32-bit x86-64
    {kX8664, "libbar.so.2", "/a/libbar.so.2"},   {kX8664, "libfoo.so.1", "/b/libfoo.so.1"},
};

TEST(LibraryCacheTest, GivesTheX8664PathsOfANameInTheCachesOrder) {
  for (const bool after_old_table : {false, true}) {
    const LibraryCache cache = LibraryCache::Parse(CacheBytes(kEntries, after_old_table));
    EXPECT_EQ(cache.Find("libfoo.so.1"), (std::vector<std::string>{"/a/libfoo.so.1", "/b/libfoo.so.1"}));
    EXPECT_EQ(cache.Find("libbar.so.2"), std::vector<std::string>{"/a/libbar.so.2"});
    EXPECT_TRUE(cache.Find("libfoo.so").empty());
  }
}

// A damaged or hostile cache knows fewer libraries, never more, and is never
// read outside its bytes (the sanitizer builds check that).
TEST(LibraryCacheTest, DamageMakesACacheKnowLessAndIsNeverReadPastItsEnd) {
  const std::vector<unsigned char> whole = CacheBytes(kEntries, true);
  for (std::size_t size = 0; size < whole.size(); ++size) {
    const std::vector<unsigned char> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_LE(LibraryCache::Parse(cut).size(), 3U) << size;
  }
  struct Damage {
    const char* what;
    std::function<void(std::vector<unsigned char>&)> change;
    std::size_t known;
  };
  const auto put_at = [](std::vector<unsigned char>& bytes, std::size_t at, std::uint32_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
  };
  constexpr std::size_t kFirstEntry = 48;
  for (const Damage& damage : std::vector<Damage>{
           {"as written", [](auto&) {}, 3},
           {"more entries than the file holds", [&](auto& b) { put_at(b, 20, 0xFFFFFFFF); }, 0},
           {"a name past the end", [&](auto& b) { put_at(b, kFirstEntry + 4, 0xFFFFFFF0); }, 2},
           {"a path past the end", [&](auto& b) { put_at(b, kFirstEntry + 8, static_cast<std::uint32_t>(b.size())); },
            2},
           {"the last string unterminated", [](auto& b) { b.back() = 'x'; }, 2},
           {"big endian", [](auto& b) { b[28] = 3; }, 0},
           {"no byte order (an old ldconfig)", [](auto& b) { b[28] = 0; }, 3},
           {"another magic", [](auto& b) { b[0] = 'G'; }, 0},
       }) {
    std::vector<unsigned char> bytes = CacheBytes(kEntries);
    damage.change(bytes);
    EXPECT_EQ(LibraryCache::Parse(bytes).size(), damage.known) << damage.what;
  }
  // An old table that claims more entries than any file holds.
  std::vector<unsigned char> old = CacheBytes(kEntries, true);
  put_at(old, 12, 0xFFFFFFFF);
  EXPECT_EQ(LibraryCache::Parse(old).size(), 0U);
}

TEST(LibraryCacheTest, AFileThatIsNoCacheKnowsNoLibrary) {
  const ScratchFolder folder;
  for (const std::string& path : {folder / "absent", folder.path(), std::string("/dev/null")}) {
    EXPECT_EQ(LibraryCache::Read(path).size(), 0U) << path;
  }
}

TEST(LibraryCacheTest, TheSystemsCacheKnowsTheCLibrary) {
  if (!fs::exists("/etc/ld.so.cache")) GTEST_SKIP() << "no /etc/ld.so.cache here";
  const std::vector<std::string> paths = LibraryCache::Read().Find("libc.so.6");
  ASSERT_FALSE(paths.empty());
  for (const std::string& path : paths) EXPECT_TRUE(fs::exists(path)) << path;
}

// A module's facts as the loader's checks give them: what it needs and
// where it looks.
ElfFacts Needing(std::vector<std::string> needed, std::string search_path = {}, bool runpath = true) {
  ElfFacts facts;
  facts.needed_libraries = std::move(needed);
  facts.search_path = std::move(search_path);
  facts.search_path_is_runpath = runpath;
  return facts;
}

std::vector<std::string> Names(const std::vector<MissingLibrary>& missing) {
  std::vector<std::string> names;
  for (const MissingLibrary& library : missing) names.push_back(library.name);
  return names;
}

// The system's default folders alone, where the C and C++ runtimes lie.
SearchPlaces DefaultFoldersOnly() {
  SearchPlaces places;
  places.default_folders = SearchPlaces::OfThisProcess().default_folders;
  return places;
}

// Each place the dynamic loader looks in finds libfixture_elsewhere.so there,
// and only there.
TEST(LibrarySearchTest, EachPlaceTheDynamicLoaderLooksInFindsALibraryThere) {
  struct Case {
    const char* label;
    // Sets the scene in folder (the module's folder is folder/module);
    // gives the module's facts.
    std::function<ElfFacts(const ScratchFolder& folder, SearchPlaces& places)> scene;
    bool found;
  };
  const std::string elsewhere = kElsewhereDir;
  const std::string library = elsewhere + "/" + kElsewhere;
  const auto copy_into = [&](const std::string& folder) {
    fs::create_directories(folder);
    fs::copy_file(library, folder + "/" + kElsewhere);
  };
  const std::vector<Case> cases = {
      {"nowhere", [](auto&, auto&) { return Needing({kElsewhere}); }, false},
      {"run path", [&](auto&, auto&) { return Needing({kElsewhere}, "/nowhere:" + elsewhere); }, true},
      {"old-style run path", [&](auto&, auto&) { return Needing({kElsewhere}, elsewhere, false); }, true},
      {"LD_LIBRARY_PATH, ';' between folders",
       [&](auto&, SearchPlaces& places) {
         places.library_path = "/nowhere;" + elsewhere;
         return Needing({kElsewhere});
       },
       true},
      {"the cache",
       [&](auto&, SearchPlaces& places) {
         places.cache = LibraryCache::Parse(CacheBytes({{kX8664, kElsewhere, library}}));
         return Needing({kElsewhere});
       },
       true},
      {"a default folder",
       [&](auto&, SearchPlaces& places) {
         places.default_folders.insert(places.default_folders.begin(), {"/nowhere", elsewhere});
         return Needing({kElsewhere});
       },
       true},
      {"the cache and default folders, for a module that wants neither",
       [&](auto&, SearchPlaces& places) {
         places.cache = LibraryCache::Parse(CacheBytes({{kX8664, kElsewhere, library}}));
         places.default_folders.push_back(elsewhere);
         ElfFacts facts = Needing({kElsewhere});
         facts.no_default_libraries = true;
         return facts;
       },
       false},
      {"loaded in the process already",
       [](auto&, SearchPlaces& places) {
         places.loaded = {kElsewhere};
         return Needing({kElsewhere});
       },
       true},
      {"$ORIGIN, the module's folder",
       [&](const ScratchFolder& folder, auto&) {
         copy_into(folder / "module/lib");
         return Needing({kElsewhere}, "$ORIGIN/lib");
       },
       true},
      {"${ORIGIN}",
       [&](const ScratchFolder& folder, auto&) {
         copy_into(folder / "module");
         return Needing({kElsewhere}, "${ORIGIN}");
       },
       true},
      {"$ORIGIN in LD_LIBRARY_PATH, which is the host program's folder",
       [&](const ScratchFolder& folder, SearchPlaces& places) {
         copy_into(folder / "module");
         places.library_path = "$ORIGIN";
         return Needing({kElsewhere});
       },
       false},
      {"$LIB and $PLATFORM",
       [&](const ScratchFolder& folder, SearchPlaces& places) {
         places.tokens.lib = "lib/multiarch";
         places.tokens.platform = "x86_64";
         copy_into(folder / "lib/multiarch/x86_64");
         return Needing({kElsewhere}, folder.path() + "/$LIB/${PLATFORM}");
       },
       true},
      {"$LIB where it has no value",
       [&](const ScratchFolder& folder, SearchPlaces& places) {
         places.tokens.lib = "";
         copy_into(folder / "$LIB");
         return Needing({kElsewhere}, folder.path() + "/$LIB");
       },
       false},
      {"a '$' that starts no token, which stands for itself",
       [&](const ScratchFolder& folder, auto&) {
         copy_into(folder / "$LIBRARIES");
         return Needing({kElsewhere}, folder.path() + "/$LIBRARIES");
       },
       true},
      {"a glibc-hwcaps subfolder",
       [&](const ScratchFolder& folder, auto&) {
         copy_into(folder / "glibc-hwcaps/x86-64-v3");
         return Needing({kElsewhere}, folder.path());
       },
       true},
      {"a file by that name that is no x86-64 library, then the library",
       [&](const ScratchFolder& folder, auto&) {
         fs::create_directories(folder / "other");
         std::ofstream(folder / ("other/" + std::string(kElsewhere))) << "not an ELF file";
         return Needing({kElsewhere}, folder.path() + "/other:" + elsewhere);
       },
       true},
      {"a file by that name that is no x86-64 library alone",
       [&](const ScratchFolder& folder, auto&) {
         fs::create_directories(folder / "other");
         std::ofstream(folder / ("other/" + std::string(kElsewhere))) << "not an ELF file";
         return Needing({kElsewhere}, folder.path() + "/other");
       },
       false},
      {"a path in the need itself", [&](auto&, auto&) { return Needing({library}); }, true},
  };
  for (const Case& each : cases) {
    const ScratchFolder folder;
    fs::create_directories(folder / "module");
    // Where the C and C++ runtimes are, which some compilers have every
    // library need.
    SearchPlaces places = DefaultFoldersOnly();
    const ElfFacts module = each.scene(folder, places);
    LibrarySearch search(std::move(places));
    const std::vector<MissingLibrary> missing = search.FindMissing(module, folder / "module");
    EXPECT_EQ(missing.empty(), each.found) << each.label << (missing.empty() ? "" : ": " + missing[0].name);
  }
}

// DT_RUNPATH serves only the object's own needs; DT_RPATH also serves those
// of the libraries it needs in turn (where they have no DT_RUNPATH).
TEST(LibrarySearchTest, AnOldStyleRunPathAlsoServesTheNeedsOfWhatItFinds) {
  const std::string search_path = std::string(kFixtureDir) + ":" + kElsewhereDir;
  for (const bool runpath : {true, false}) {
    LibrarySearch search(DefaultFoldersOnly());
    const std::vector<MissingLibrary> missing =
        search.FindMissing(Needing({kNeedsElsewhere}, search_path, runpath), kFixtureDir);
    if (runpath) {
      ASSERT_EQ(missing.size(), 1U);
      EXPECT_EQ(missing[0].name, kElsewhere);
      EXPECT_EQ(missing[0].through, std::vector<std::string>{kNeedsElsewhere});
    } else {
      EXPECT_TRUE(missing.empty()) << Names(missing)[0];
    }
  }
}

// Libraries are looked for breadth first, as the dynamic loader loads them,
// each name once, and what was read serves the next module.
TEST(LibrarySearchTest, MissingLibrariesComeInTheDynamicLoadersOrderEachOnce) {
  LibrarySearch search(DefaultFoldersOnly());
  const ElfFacts module = Needing({"libfirst.so.1", kNeedsElsewhere, "libsecond.so.2", "libfirst.so.1"}, kFixtureDir);
  for (int time = 0; time < 2; ++time) {
    const std::vector<MissingLibrary> missing = search.FindMissing(module, kFixtureDir);
    EXPECT_EQ(Names(missing), (std::vector<std::string>{"libfirst.so.1", "libsecond.so.2", kElsewhere}));
  }
}

}  // namespace
}  // namespace sayhello::testing
