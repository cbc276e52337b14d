/*
 * Makes copies of a fixture module whose run path string is overwritten in place, and copies the
 * library it needs next to where that run path points.
 */
#include "support/run_path_module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/loaded_plugin.h"

namespace sayhello::testing {

// Looking for the placeholder with its NUL matches the whole string. Padding with NULs keeps every
// offset: a run path 10 bytes shorter than the placeholder is followed by 10 NULs. A failed
// assertion returns before any file is written.
void WriteRunPathModule(const std::string& path, const std::string& run_path) {
  const std::string placeholder = SAYHELLO_TEST_RUN_PATH_PLACEHOLDER;
  std::ifstream in(std::string(kFixtureDir) + "/run_path_module.so", std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::size_t at = bytes.find(placeholder + '\0');
  ASSERT_NE(at, std::string::npos) << "the fixture has no run path placeholder";
  ASSERT_LE(run_path.size(), placeholder.size()) << run_path;
  bytes.replace(at, placeholder.size(), run_path + std::string(placeholder.size() - run_path.size(), '\0'));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// copy_file with default options throws when the copy already exists, so each folder takes it
// once.
std::string CopyRunPathLibrary(const std::string& folder) {
  std::filesystem::create_directories(folder);
  std::string copy = folder + "/" + kRunPathLibrary;
  std::filesystem::copy_file(std::string(kFixtureDir) + "/" + kRunPathLibrary, copy);
  return copy;
}

}  // namespace sayhello::testing
