// The loader's public types as their binary interface needs them: LoadOptions
// read only as far as the caller's struct reaches, and Module a counted
// reference that copies share.
#include <gtest/gtest.h>

#include <sayhello/module_loader.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "support/loaded_plugin.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"

namespace sayhello::testing {
namespace {

namespace fs = std::filesystem;

// What a host compiles against and the loader relies on: hosts write
// LoadOptions as an aggregate with designated fields, struct_size first; a
// Module is one pointer, whatever the loader keeps about the module.
static_assert(std::is_aggregate_v<LoadOptions>);
static_assert(offsetof(LoadOptions, struct_size) == 0);
// Fields by position would fill struct_size: they do not compile, in braces
// or in parentheses.
template <class... Fields>
constexpr bool kBracedByPosition = requires(Fields... fields) {
  LoadOptions{fields...};
};
static_assert(!kBracedByPosition<bool>);
static_assert(!kBracedByPosition<bool, bool>);
static_assert(kBracedByPosition<>);
static_assert(!std::is_constructible_v<LoadOptions, bool>);
static_assert(!std::is_constructible_v<LoadOptions, int, bool>);
static_assert(sizeof(Module) == sizeof(void*));

// A copy of the greeter for one test alone: whether it is loaded depends on
// that test only, whatever other tests load or keep loaded.
struct OwnGreeter {
  ScratchFolder folder;
  std::string path = folder / "module.so";
  OwnGreeter() { fs::copy_file(std::string(kFixtureDir) + "/greeter_copy_module.so", path); }
};

TEST(LoadOptionsTest, KnowsItsOwnSize) {
  constexpr LoadOptions options{.isolate = true};
  EXPECT_EQ(options.struct_size.bytes(), sizeof(LoadOptions));
}

// A host built against an older header passes a shorter LoadOptions: the
// fields it lacks take their defaults, whatever lies in memory after its struct.
TEST(LoadOptionsTest, FieldsBeyondTheCallersSizeAreNotRead) {
  const OwnGreeter greeter;
  const std::string& path = greeter.path;
  const LogCapture capture;
  LoadOptions options{.unload_when_released = true};
  {
    const LoadResult loaded = LoadModule(path, options);
    ASSERT_TRUE(loaded) << loaded.error();
  }
  ASSERT_FALSE(IsLoadedByTheLoader(path)) << "unload_when_released, within the caller's size, was not read";

  options.struct_size = LoadOptionsSize(offsetof(LoadOptions, unload_when_released));
  {
    const LoadResult loaded = LoadModule(path, options);
    ASSERT_TRUE(loaded) << loaded.error();
  }
  EXPECT_TRUE(IsLoadedByTheLoader(path)) << "unload_when_released, beyond the caller's size, was read";
}

// A host built against a newer header may have set an option this loader
// cannot read: it is refused, not ignored.
TEST(LoadOptionsTest, ALongerStructThanTheLoaderKnowsIsRefused) {
  struct NewerOptions {
    LoadOptions known;
    bool later_option;
  };
  NewerOptions newer{.known = {}, .later_option = true};
  newer.known.struct_size = LoadOptionsSize(sizeof(NewerOptions));
  const OwnGreeter greeter;
  const std::string& path = greeter.path;

  const LoadResult loaded = LoadModule(path, newer.known);

  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "cannot load module '" + path + "': the host was built against a newer loader: its " +
                                "LoadOptions are " + std::to_string(sizeof(NewerOptions)) + " bytes, this loader " +
                                "reads " + std::to_string(sizeof(LoadOptions)) +
                                "; install the libsayhello-loader the host was built against");
  EXPECT_FALSE(IsLoadedByTheLoader(path)) << "loaded although its options were refused";
}

TEST(ModuleTest, CopiesShareTheModuleUntilTheLastGoes) {
  const OwnGreeter greeter;
  const std::string& path = greeter.path;
  const LogCapture capture;
  std::optional<Module> kept;
  {
    const LoadResult loaded = LoadModule(path, {.unload_when_released = true});
    ASSERT_TRUE(loaded) << loaded.error();
    kept.emplace(*loaded);
    Module other = *loaded;
    other = *kept;    // the same module
    other = *&other;  // itself
    EXPECT_EQ(&other.plugin(), &loaded->plugin());
    EXPECT_EQ(other.path(), path);
  }
  ASSERT_TRUE(IsLoadedByTheLoader(path)) << "unloaded while a copy still refers to it";
  EXPECT_EQ(kept->plugin().CallMe("copy"), "I am plugin");
  EXPECT_EQ(kept->metadata().name, "greeter_copy_module");
}

TEST(ModuleTest, TheLastCopyUnloadsTheModule) {
  const OwnGreeter greeter;
  const std::string& path = greeter.path;
  const LogCapture capture;
  {
    std::optional<Module> first;
    {
      const LoadResult loaded = LoadModule(path, {.unload_when_released = true});
      ASSERT_TRUE(loaded) << loaded.error();
      first.emplace(*loaded);
    }
    const Module second = *first;
    first.reset();
    ASSERT_TRUE(IsLoadedByTheLoader(path)) << "unloaded while a copy still refers to it";
  }
  EXPECT_FALSE(IsLoadedByTheLoader(path)) << "still loaded after the last copy went";
}

}  // namespace
}  // namespace sayhello::testing
