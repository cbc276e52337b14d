// Test support: the real greeter module, loaded once by the real loader.
#pragma once

#include <sayhello/module_loader.h>

#include <string>

namespace sayhello::testing {

// Paths of the built artefacts, fixed at configure time.
inline constexpr char kPluginPath[] = SAYHELLO_TEST_PLUGIN_PATH;
inline constexpr char kFixtureDir[] = SAYHELLO_TEST_FIXTURE_DIR;
inline constexpr char kDemoHostPath[] = SAYHELLO_TEST_DEMO_HOST_PATH;
inline constexpr char kBareHostPath[] = SAYHELLO_TEST_BARE_HOST_PATH;
inline constexpr char kRelease1HostPath[] = SAYHELLO_TEST_RELEASE_1_HOST_PATH;
inline constexpr char kExitWhileLoggingPath[] = SAYHELLO_TEST_EXIT_WHILE_LOGGING_PATH;
inline constexpr char kDataFileHostPath[] = SAYHELLO_TEST_DATA_FILE_HOST_PATH;
inline constexpr char kLoggerPath[] = SAYHELLO_TEST_LOGGER_PATH;
inline constexpr char kLoaderPath[] = SAYHELLO_TEST_LOADER_PATH;

// The greeter's SayHelloPlugin, loaded on first use; the test fails if it
// cannot be loaded.
const SayHello& Greeter();

// The descriptor by whose name (/proc/self/fd/N) the dynamic loader holds
// the file at real_path, loaded by the loader: a sealed copy of its bytes,
// named after it, or (where copies cannot be executed) the file itself; -1
// where it holds none.
int LoadedDescriptor(const std::string& real_path);

// Whether the dynamic loader holds the file at real_path, loaded by the
// loader.
inline bool IsLoadedByTheLoader(const std::string& real_path) { return LoadedDescriptor(real_path) >= 0; }

// Whether the loader handed the dynamic loader the file at real_path itself,
// as it does where sealed copies cannot be executed; a test of what the copy
// guards against has nothing to test then.
bool HoldsTheFileItself(const std::string& real_path);

}  // namespace sayhello::testing
