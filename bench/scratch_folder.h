// A scratch folder under /tmp for a benchmark's files, removed with everything
// in it at the end of the run.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace sayhello::bench {

class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/sayhello-bench-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }

  // Empty where no folder could be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace sayhello::bench
