/*
 * Loads the greeter module once for the whole test binary and finds which /proc/self/fd descriptor
 * the dynamic loader holds for a given file. Greeter keeps the loaded module in a function-local
 * static. LoadedDescriptor walks the loaded objects and compares each descriptor's link target
 * with the wanted path.
 */
#include "loaded_plugin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <link.h>

namespace sayhello::testing {

const SayHello& Greeter() {
  // The static is built on the first call only, and C++ makes that safe when threads race. Each
  // later call returns the same plugin.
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

namespace {

std::string DescriptorTarget(int fd) {
  std::error_code error;
  // An empty result stands for any failure, such as a descriptor that is already closed.
  const std::string target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
  return error ? std::string() : target;
}

}  // namespace

int LoadedDescriptor(const std::string& real_path) {
  struct Search {
    const std::string& path;
    int fd = -1;
  } search{real_path};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& wanted = *static_cast<Search*>(data);
        constexpr std::string_view kByDescriptor = "/proc/self/fd/";
        const std::string_view name = info->dlpi_name;
        if (!name.starts_with(kByDescriptor)) return 0;
        // The part after the prefix is taken to be the descriptor number; std::stoi throws if it
        // is not a number.
        const int fd = std::stoi(std::string(name.substr(kByDescriptor.size())));
        const std::string target = DescriptorTarget(fd);
        // A sealed copy shows up in /proc as "/memfd:" followed by its name and " (deleted)". For
        // example, "/opt/p.so" matches "/memfd:/opt/p.so (deleted)".
        if (target == wanted.path || target == "/memfd:" + wanted.path + " (deleted)") wanted.fd = fd;
        return 0;
      },
      &search);
  return search.fd;
}

bool HoldsTheFileItself(const std::string& real_path) {
  const int fd = LoadedDescriptor(real_path);
  // Only an exact link to real_path counts, and a memfd copy never gives one.
  return fd >= 0 && DescriptorTarget(fd) == real_path;
}

}  // namespace sayhello::testing
