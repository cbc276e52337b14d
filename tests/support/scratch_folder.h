// Test support: a scratch folder under /tmp, removed with everything in it,
// and a working folder for the length of a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace sayhello::testing {

class ScratchFolder {
 public:
  // The folder is below, made inside a fresh folder of its own.
  explicit ScratchFolder(const std::string& below = "") {
    char pattern[] = "/tmp/sayhello-test-XXXXXX";
    root_ = mkdtemp(pattern) != nullptr ? pattern : "";
    EXPECT_FALSE(root_.empty());
    path_ = below.empty() ? root_ : root_ + "/" + below;
    std::filesystem::create_directories(path_);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() { std::filesystem::remove_all(root_); }

  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string root_;
  std::string path_;
};

// Makes folder the process's working folder for as long as it lives, then
// the one before again: what a relative path names in a test then does not
// depend on where the test program was started.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  ~WorkingFolder() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

}  // namespace sayhello::testing
