// The loader loads the very file it checked, and finds that file's libraries
// from the folder it really lies in.
#include <gtest/gtest.h>

#include <sayhello/module_loader.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <unistd.h>

#include "support/loaded_plugin.h"
#include "support/log_capture.h"

namespace sayhello::testing {
namespace {

namespace fs = std::filesystem;

std::string Fixture(const std::string& name) { return fs::canonical(std::string(kFixtureDir) + "/" + name); }

TEST(CheckedLoadTest, AFileRenamedOverThePathWhileLoadingIsTheCheckedOneOrRefused) {
  char pattern[] = "/tmp/sayhello-race-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  const fs::path good = folder / "good.so";
  const fs::path unchecked = folder / "unchecked.so";
  const fs::path path = folder / "module.so";
  fs::copy_file(Fixture("greeter_copy_module.so"), good);
  fs::copy_file(Fixture("unchecked_module.so"), unchecked);
  fs::copy_file(good, path);

  // Each file in turn takes the path by an atomic rename of a fresh link, as
  // a package upgrade replaces a file.
  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    const fs::path staged = folder / "staged.so";
    while (!stop.load()) {
      for (const fs::path* next : {&unchecked, &good}) {
        // rename() of two links to one file does nothing, so staged may remain.
        unlink(staged.c_str());
        if (link(next->c_str(), staged.c_str()) == 0) rename(staged.c_str(), path.c_str());
        std::this_thread::yield();
      }
    }
  });

  const LogCapture capture;
  int checked = 0;
  int refused = 0;
  // At least 1,000 loads, and more until both outcomes have been seen: on a
  // busy machine the renamer can lose its processor for many fast refusals.
  constexpr int kLeastRounds = 1000;
  constexpr int kMostRounds = 100'000;
  int rounds = 0;
  for (; rounds < kLeastRounds || ((checked == 0 || refused == 0) && rounds < kMostRounds); ++rounds) {
    const LoadResult loaded = LoadModule(path, {.unload_when_released = true});
    if (loaded) {
      ++checked;
      EXPECT_EQ(loaded->plugin().CallMe("race"), "I am plugin");
      EXPECT_EQ(loaded->path(), path.string());
    } else {
      ++refused;
      EXPECT_NE(loaded.error().find("not built as a SayHello module (no compatibility note)"), std::string::npos)
          << loaded.error();
    }
  }
  stop = true;
  renamer.join();
  fs::remove_all(folder);

  // The unchecked module's initialiser aborts: reaching here means it never ran.
  EXPECT_EQ(checked + refused, rounds);
  EXPECT_GT(checked, 0) << "the race was not exercised";
  EXPECT_GT(refused, 0) << "the race was not exercised";
  RecordProperty("checked", checked);
  RecordProperty("refused", refused);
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

TEST(CheckedLoadTest, AHostClosingAModulesDescriptorDoesNotMakeTheNextFileLoadAsThatModule) {
  const std::string beside = Fixture("beside_module.so");
  const std::string copy = Fixture("greeter_copy_module.so");
  const LogCapture capture;
  const LoadResult first = LoadModule(beside);
  ASSERT_TRUE(first) << first.error();
  int closed = -1;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) == beside) closed = std::stoi(entry.path().filename());
  }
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

  const LoadResult loaded = LoadModule(link);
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

}  // namespace
}  // namespace sayhello::testing
