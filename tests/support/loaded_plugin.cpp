#include "loaded_plugin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <link.h>

namespace sayhello::testing {

const SayHello& Greeter() {
  static const Module greeter = [] {
    LoadResult loaded = LoadModule(kPluginPath);
    if (!loaded) {
      ADD_FAILURE() << loaded.error();
      std::abort();  // nothing below can run without the module
    }
    return std::move(loaded).value();
  }();
  return greeter.plugin();
}

bool DescribesLoadedFile(int fd, const std::string& real_path) {
  std::error_code error;
  const std::string target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
  return !error && (target == real_path || target == "/memfd:" + real_path + " (deleted)");
}

bool HoldsTheFileItself(const std::string& real_path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == real_path) return true;
  }
  return false;
}

bool IsLoadedByTheLoader(const std::string& real_path) {
  struct Search {
    const std::string& path;
    bool found = false;
  } search{real_path};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& wanted = *static_cast<Search*>(data);
        constexpr std::string_view kByDescriptor = "/proc/self/fd/";
        const std::string_view name = info->dlpi_name;
        if (name.starts_with(kByDescriptor)) {
          wanted.found = wanted.found ||
                         DescribesLoadedFile(std::stoi(std::string(name.substr(kByDescriptor.size()))), wanted.path);
        }
        return 0;
      },
      &search);
  return search.found;
}

}  // namespace sayhello::testing
