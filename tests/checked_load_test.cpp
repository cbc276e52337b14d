// The loader loads the very bytes it checked, reading the file once, and
// finds that file's libraries from the folder it really lies in, checking them
// as it checks modules.
#include <gtest/gtest.h>

#include <sayhello/module_loader.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/loaded_plugin.h"
#include "support/log_capture.h"
#include "support/module_bytes.h"
#include "support/process_run.h"
#include "support/scratch_folder.h"
#include "support/signing.h"
#include "support/time_limits.h"

// Every pread of the file the test watches, as the loader makes them: this
// program's definition comes before the C library's in the search order.
namespace {

struct WatchedReads {
  std::mutex mutex;
  bool watching = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // offset, bytes read
} watched_reads;

}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) {
  using Pread = ssize_t (*)(int, void*, std::size_t, off_t);
  static const auto next = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, "pread"));
  const ssize_t got = next(fd, buffer, count, offset);
  const std::lock_guard lock(watched_reads.mutex);
  struct stat status {};
  if (watched_reads.watching && got > 0 && fstat(fd, &status) == 0 && status.st_dev == watched_reads.device &&
      status.st_ino == watched_reads.inode) {
    watched_reads.ranges.emplace_back(offset, got);
  }
  return got;
}

namespace sayhello::testing {
namespace {

namespace fs = std::filesystem;

std::string Fixture(const std::string& name) { return fs::canonical(std::string(kFixtureDir) + "/" + name); }

// Loads path at least 1,000 times while a thread renames good and bad over
// it in turn, each by an atomic rename of a fresh link, as a package upgrade
// replaces a file; and more until both outcomes have been seen: on a busy
// machine the renamer can lose its processor for many fast refusals. Each
// load must give good's module or be refused with refusal. bad's initialiser
// ends the process: reaching the end means that it never ran.
void RaceRenamesWithLoads(const fs::path& good, const fs::path& bad, const fs::path& path, const LoadOptions& options,
                          const std::string& refusal) {
  fs::copy_file(good, path);
  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    const fs::path staged = path.parent_path() / "staged.so";
    while (!stop.load()) {
      for (const fs::path* next : {&bad, &good}) {
        // rename() of two links to one file does nothing, so staged may remain.
        unlink(staged.c_str());
        if (link(next->c_str(), staged.c_str()) == 0) rename(staged.c_str(), path.c_str());
        std::this_thread::yield();
      }
    }
  });

  const LogCapture capture;
  int loaded_good = 0;
  int refused = 0;
  constexpr int kLeastRounds = 1000;
  constexpr int kMostRounds = 100'000;
  int rounds = 0;
  for (; rounds < kLeastRounds || ((loaded_good == 0 || refused == 0) && rounds < kMostRounds); ++rounds) {
    const LoadResult loaded = LoadModule(path, options);
    if (loaded) {
      ++loaded_good;
      EXPECT_EQ(loaded->plugin().CallMe("race"), "I am plugin");
      EXPECT_EQ(loaded->path(), path.string());
    } else {
      ++refused;
      EXPECT_NE(loaded.error().find(refusal), std::string::npos) << loaded.error();
    }
  }
  stop = true;
  renamer.join();

  EXPECT_EQ(loaded_good + refused, rounds);
  EXPECT_GT(loaded_good, 0) << "the race was not exercised";
  EXPECT_GT(refused, 0) << "the race was not exercised";
  ::testing::Test::RecordProperty("loaded", loaded_good);
  ::testing::Test::RecordProperty("refused", refused);
}

TEST(CheckedLoadTest, AFileRenamedOverThePathWhileLoadingIsTheCheckedOneOrRefused) {
  // The unchecked module has no note, and its initialiser aborts.
  const ScratchFolder folder;
  RaceRenamesWithLoads(Fixture("greeter_copy_module.so"), Fixture("unchecked_module.so"), folder / "module.so",
                       {.unload_when_released = true}, "not built as a SayHello module (no compatibility note)");
}

// With trusted keys: the signature beside the path is the good file's, and a
// module that passes every check but is not signed crashes when it runs.
TEST(CheckedLoadTest, AnUnsignedFileRenamedOverASignedOneWhileLoadingIsRefused) {
  SAYHELLO_REQUIRE_MINISIGN();
  const ScratchFolder folder;
  const std::string path = folder / "module.so";
  const std::string signed_copy = folder / "signed.so";
  fs::copy_file(Fixture("greeter_copy_module.so"), signed_copy);
  const SigningKey key;
  key.Sign(signed_copy, "the good one", false, path + ".minisig");
  const TrustedKey keys[] = {key.trusted()};
  RaceRenamesWithLoads(signed_copy, Fixture("crash_on_load_module.so"), path,
                       {.unload_when_released = true, .trusted_keys = keys},
                       "': the signature does not match the file: the file was changed after it was signed, or the "
                       "signature is another file's");
}

// The dynamic loader knows a module by the descriptor name it was opened
// with; a later file opened under the same descriptor number must not be
// taken for it.
TEST(CheckedLoadTest, EachFileLoadsAsItselfWhateverDescriptorItGets) {
  const SayHello& greeter = Greeter();
  const std::string copy = Fixture("greeter_copy_module.so");
  const LogCapture capture;
  for (int i = 0; i < 3; ++i) {
    const LoadResult loaded = LoadModule(copy, {.unload_when_released = true});
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_NE(&loaded->plugin(), &greeter);
    EXPECT_EQ(loaded->path(), copy);
    const LoadResult greeter_again = LoadModule(kPluginPath);
    ASSERT_TRUE(greeter_again) << greeter_again.error();
    EXPECT_EQ(&greeter_again->plugin(), &greeter);
  }
}

// A loaded module is found again by its file's identity (device and inode):
// once its file is deleted, a file made after it may get the same inode
// number, as file systems hand freed numbers out again, and must load as
// itself.
TEST(CheckedLoadTest, AFileMadeAfterALoadedOneWasDeletedLoadsAsItself) {
  const ScratchFolder folder;
  const std::string first_path = folder / "first.so";
  fs::copy_file(Fixture("greeter_copy_module.so"), first_path);
  const LogCapture capture;
  const LoadResult first = LoadModule(first_path, {.unload_when_released = true});
  ASSERT_TRUE(first) << first.error();
  struct stat deleted {};
  ASSERT_EQ(stat(first_path.c_str(), &deleted), 0);
  fs::remove(first_path);

  // New files until one gets the deleted file's inode number; none may while
  // the module is loaded.
  const std::string next_path = folder / "next.so";
  for (int i = 0; i < 1000; ++i) {
    std::ofstream(next_path).close();  // an empty file
    struct stat made {};
    ASSERT_EQ(stat(next_path.c_str(), &made), 0);
    if (made.st_dev == deleted.st_dev && made.st_ino == deleted.st_ino) break;
    fs::remove(next_path);
  }
  if (!fs::exists(next_path)) return;  // no file took the number
  fs::copy_file(Fixture("described_module.so"), next_path, fs::copy_options::overwrite_existing);

  const LoadResult next = LoadModule(next_path, {.unload_when_released = true});

  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(&next->plugin(), &first->plugin()) << "the deleted file's module was given for the new file";
  EXPECT_EQ(capture.Lines().size(), 2U) << "each module's initialiser ran: " << capture.Bytes();
}

TEST(CheckedLoadTest, AHostClosingAModulesDescriptorDoesNotMakeTheNextFileLoadAsThatModule) {
  const std::string beside = Fixture("beside_module.so");
  const std::string copy = Fixture("greeter_copy_module.so");
  const LogCapture capture;
  const LoadResult first = LoadModule(beside, {.unload_when_released = true});
  ASSERT_TRUE(first) << first.error();
  const int closed = LoadedDescriptor(beside);
  ASSERT_GE(closed, 0) << "a loaded module keeps its descriptor open";
  close(closed);  // the next file opened takes this number

  const LoadResult next = LoadModule(copy, {.unload_when_released = true});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->plugin().CallMe("next"), "I am plugin");
}

TEST(CheckedLoadTest, ALibraryFoundThroughOriginComesFromTheModulesRealFolder) {
  // Reached through a symbolic link elsewhere: $ORIGIN is the real folder.
  char pattern[] = "/tmp/sayhello-link-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path link = fs::path(pattern) / "linked.so";
  fs::create_symlink(Fixture("beside_module.so"), link);

  const LoadResult loaded = LoadModule(link, {.unload_when_released = true});
  fs::remove_all(pattern);

  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->plugin().CallMe("x"), "beside 42");
  EXPECT_EQ(loaded->path(), Fixture("beside_module.so"));
}

TEST(CheckedLoadTest, ReleasingAnUnloadableModuleLeavesNoDescriptorOpen) {
  const std::string copy = Fixture("greeter_copy_module.so");
  const LogCapture capture;
  auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = open_descriptors();
  for (int i = 0; i < 10; ++i) {
    const LoadResult loaded = LoadModule(copy, {.unload_when_released = true});
    ASSERT_TRUE(loaded) << loaded.error();
  }
  EXPECT_EQ(open_descriptors(), before);
}

// A library the loader found loaded for one module may be gone by the next
// load: unloaded with the modules that needed it, it is loaded again.
TEST(CheckedLoadTest, ALibraryUnloadedWithTheModulesThatNeededItIsLoadedAgainForTheNext) {
  const ScratchFolder folder;
  fs::copy_file(Fixture("beside_module.so"), folder / "first.so");
  fs::copy_file(Fixture("beside_module.so"), folder / "second.so");
  fs::copy_file(Fixture("libfixture_beside.so"), folder / "libfixture_beside.so");
  const LogCapture capture;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const LoadResult first = LoadModule(folder / "first.so", {.unload_when_released = true});
    ASSERT_TRUE(first) << first.error();
    // Finds the library loaded for the first.
    const LoadResult second = LoadModule(folder / "second.so", {.unload_when_released = true});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->plugin().CallMe("x"), "beside 42");
  }
}

// The module's file is read once: every byte read is read by one pread
// only, from the start on, and no further than the file goes; with trusted
// keys, the whole of it, for its signature.
TEST(CheckedLoadTest, ALoadReadsEachByteOfTheFileOnce) {
  const ScratchFolder folder;
  const std::string copy = folder / "module.so";
  fs::copy_file(Fixture("greeter_copy_module.so"), copy);
  std::vector<TrustedKey> keys;
  std::optional<SigningKey> key;
  if (HaveMinisign()) {
    key.emplace();
    key->Sign(copy);
    keys.push_back(key->trusted());
  }
  struct stat status {};
  ASSERT_EQ(stat(copy.c_str(), &status), 0);
  for (const bool signed_load : {false, true}) {
    if (signed_load && keys.empty()) GTEST_SKIP() << "minisign not found (Debian: minisign)";
    SCOPED_TRACE(signed_load ? "with trusted keys" : "without");
    {
      const std::lock_guard lock(watched_reads.mutex);
      watched_reads.ranges.clear();
      watched_reads.device = status.st_dev;
      watched_reads.inode = status.st_ino;
      watched_reads.watching = true;
    }
    const LogCapture capture;
    LoadOptions options{.unload_when_released = true};
    if (signed_load) options.trusted_keys = keys;
    const LoadResult loaded = LoadModule(copy, options);
    const std::lock_guard lock(watched_reads.mutex);
    watched_reads.watching = false;

    ASSERT_TRUE(loaded) << loaded.error();
    auto ranges = watched_reads.ranges;
    ASSERT_FALSE(ranges.empty());
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t next = 0;
    for (const auto& [offset, length] : ranges) {
      EXPECT_EQ(offset, next) << "bytes read twice, or a gap";
      next = offset + length;
    }
    if (signed_load) {
      EXPECT_EQ(next, static_cast<std::uint64_t>(status.st_size));
    } else {
      EXPECT_LE(next, static_cast<std::uint64_t>(status.st_size));
    }
  }
}

// What the dynamic loader loads is a copy of the bytes checked: a file written
// in place after loading leaves the module as it was checked.
TEST(CheckedLoadTest, AFileWrittenInPlaceAfterLoadingLeavesTheModuleAsChecked) {
  const ScratchFolder folder;
  const std::string path = folder / "module.so";
  fs::copy_file(Fixture("greeter_copy_module.so"), path);
  const LogCapture capture;
  const LoadResult loaded = LoadModule(path, {.unload_when_released = true});
  ASSERT_TRUE(loaded) << loaded.error();
  if (HoldsTheFileItself(path)) GTEST_SKIP() << "the file itself was loaded: no copies here";

  {
    const std::string zeros(fs::file_size(path), '\0');
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  EXPECT_EQ(loaded->plugin().CallMe("after"), "I am plugin");
}

// Libraries that the loader loads for a module from its folder pass the
// module's checks but the note, before any of their code runs.
struct LibraryDamage {
  const char* label;
  std::function<void(ModuleBytes&)> apply;
  std::string cause;
  friend void PrintTo(const LibraryDamage& damage, std::ostream* out) { *out << damage.label; }
};

class DamagedLibraryTest : public ::testing::TestWithParam<LibraryDamage> {};

TEST_P(DamagedLibraryTest, BesideAModuleIsRefusedWithItsCause) {
  const ScratchFolder folder("modules");
  fs::copy_file(Fixture("beside_module.so"), folder / "beside_module.so");
  ModuleBytes library(Fixture("libfixture_beside.so"));
  GetParam().apply(library);
  library.WriteTo(folder / "libfixture_beside.so");
  const LogCapture capture;

  const LoadResult loaded = LoadModule(folder / "beside_module.so");

  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "cannot load module '" + (folder / "beside_module.so") + "': library '" +
                                (folder / "libfixture_beside.so") + "': " + GetParam().cause);
  EXPECT_EQ(capture.Bytes(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Fields, DamagedLibraryTest,
    ::testing::Values(LibraryDamage{"GnuHashOutsideTheFile",
                                    [](ModuleBytes& m) { m.SetDynamicValue(DT_GNU_HASH, std::uint64_t{1} << 40); },
                                    "damaged or truncated ELF file (GNU hash table outside the module)"},
                      LibraryDamage{
                          "ExecutableStack",
                          [](ModuleBytes& m) {
                            const std::uint64_t flags = m.SegmentHeader(PT_GNU_STACK) + offsetof(Elf64_Phdr, p_flags);
                            m.Set<std::uint32_t>(flags, m.Get<std::uint32_t>(flags) | PF_X);
                          },
                          "asks for an executable stack (PT_GNU_STACK with X), which would make the host's stacks "
                          "executable"}),
    [](const ::testing::TestParamInfo<LibraryDamage>& info) { return std::string(info.param.label); });

// The dynamic loader's refusal, wherever the module is loaded, in a reader's
// words: the module named by the path given, a library by its real path, never
// by the descriptor name the dynamic loader was handed; C++ symbols demangled.
struct LoadMode {
  const char* label;
  LoadOptions options;
  friend void PrintTo(const LoadMode& mode, std::ostream* out) { *out << mode.label; }
};

class DynamicLoaderRefusalTest : public ::testing::TestWithParam<LoadMode> {};

TEST_P(DynamicLoaderRefusalTest, NamesFilesByTheirPathsAndDemanglesSymbols) {
  const std::string module = Fixture("undefined_symbol_module.so");
  const LoadResult loaded = LoadModule(module, GetParam().options);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(),
            "cannot load module '" + module + "': undefined symbol: fixture::Missing(), version FIXTURE_1");

  const std::string through_library = Fixture("undefined_in_library_module.so");
  const LoadResult refused = LoadModule(through_library, GetParam().options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot load module '" + through_library + "': library '" +
                                 Fixture("libfixture_needs_missing.so") +
                                 "': undefined symbol: fixture::Missing(), version FIXTURE_1");
}

INSTANTIATE_TEST_SUITE_P(Modes, DynamicLoaderRefusalTest,
                         ::testing::Values(LoadMode{"InProcess", {}}, LoadMode{"Isolated", {.isolate = true}},
                                           LoadMode{"Sandboxed", {.sandbox = true}}),
                         [](const ::testing::TestParamInfo<LoadMode>& info) { return std::string(info.param.label); });

// A folder whose name the dynamic loader would read as a token of its own is
// no token to the loader, which hands the dynamic loader no path.
TEST(CheckedLoadTest, AModuleInAFolderNamedLikeAToken) {
  for (const char* name : {"$ORIGIN", "$LIB", "${PLATFORM}"}) {
    const ScratchFolder folder(name);
    fs::copy_file(Fixture("beside_module.so"), folder / "beside_module.so");
    fs::copy_file(Fixture("libfixture_beside.so"), folder / "libfixture_beside.so");

    const LoadResult loaded = LoadModule(folder / "beside_module.so", {.unload_when_released = true});

    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->plugin().CallMe("x"), "beside 42");
  }
}

// The dynamic loader would look for a library needed as $ORIGIN/NAME beside
// the descriptor's name: the loader says so before loading.
TEST(CheckedLoadTest, ALibraryNeededByAPathFromTheModulesFolderIsRefusedSayingWhatToDo) {
  const std::string module = Fixture("origin_needed_module.so");
  const LogCapture capture;

  const LoadResult loaded = LoadModule(module);

  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "cannot load module '" + module +
                                "': needs '$ORIGIN/libfixture_origin_needed.so' by a path from its own folder, which "
                                "the loader cannot give the dynamic loader; name the library alone (DT_NEEDED) and "
                                "put $ORIGIN in the run path (DT_RUNPATH) instead");
  EXPECT_EQ(capture.Bytes(), "");
}

// With standard input, output and error closed, none of the descriptors the
// loader keeps takes their place, where the host's next read or write would
// reach the module's bytes.
TEST(CheckedLoadTest, NoDescriptorKeptForAModuleIsStandardInputOutputOrError) {
  const std::string copy = Fixture("greeter_copy_module.so");
  for (const bool isolate : {false, true}) {
    const ChildEnd end = RunInChild(
        [&] {
          stdlog::SetSink(stdlog::Sink::Discard());
          for (int fd = 0; fd <= 2; ++fd) close(fd);
          const LoadResult loaded = LoadModule(copy, {.isolate = isolate, .isolation_time_limit = kUnreachable});
          if (!loaded) return 3;
          for (int fd = 0; fd <= 2; ++fd) {
            if (fcntl(fd, F_GETFD) != -1) return 4;
          }
          return 0;
        },
        kUnreachable);
    EXPECT_TRUE(end.ExitedWith(0)) << end << (isolate ? ", isolated" : "") << " (3: not loaded, 4: 0, 1 or 2 open)";
  }
}

}  // namespace
}  // namespace sayhello::testing
