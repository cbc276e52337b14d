// Test support: copies of a module that needs libfixture_run_path.so, each
// with a run path of the test's own, written where the fixture's build left
// a placeholder.
#pragma once

#include <string>

namespace sayhello::testing {

inline constexpr char kRunPathLibrary[] = "libfixture_run_path.so";

// Writes the module to path, with run_path (at most as long as the
// placeholder) as its DT_RUNPATH.
void WriteRunPathModule(const std::string& path, const std::string& run_path);
// Copies the library the module needs into folder, made where missing;
// gives its path there.
std::string CopyRunPathLibrary(const std::string& folder);

}  // namespace sayhello::testing
