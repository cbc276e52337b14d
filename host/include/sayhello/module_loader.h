// Loading a SayHello module into the host process.
//
//   auto loaded = sayhello::LoadModule(path);
//   if (!loaded) {
//     std::fprintf(stderr, "%s\n", loaded.error().c_str());  // names the file and the cause
//     return 1;
//   }
//   const SayHello& plugin = loaded.module().plugin();
//   std::string answer = plugin.CallMe("World");
//
// The loader checks the file before the dynamic loader sees it (an ELF shared
// library for x86-64 Linux, intact, carrying a compatibility note that matches
// this host), loads it with immediate binding and local scope, and looks up
// SayHelloPlugin. Every failure comes back as a message, never as a crash.
#pragma once

#include <sayhello/say_hello.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#define SAYHELLO_LOADER_API __attribute__((visibility("default")))

namespace sayhello {

// What a module must have been built with to be usable by a host.
struct ModuleCompatibility {
  std::uint32_t api_version;     // SAYHELLO_API_VERSION
  std::string_view runtime_abi;  // SAYHELLO_CXX_RUNTIME_ABI
};

// The compatibility of the code including this header.
inline constexpr ModuleCompatibility ThisHostCompatibility() noexcept {
  return {SAYHELLO_API_VERSION, SAYHELLO_CXX_RUNTIME_ABI};
}

struct LoadOptions {
  // By default a loaded module stays in the process until it exits, since
  // references, virtual tables and code of the module may outlive any handle.
  // Set this to unload it when the last Module referring to it is destroyed;
  // nothing obtained from it may be used after that.
  bool unload_when_released = false;
};

// A loaded module. Copies share it.
class Module {
 public:
  Module(std::shared_ptr<void> library, const SayHello& plugin, std::string path) noexcept
      : library_(std::move(library)), plugin_(&plugin), path_(std::move(path)) {}

  // The module's SayHelloPlugin. Loading the same file again yields the same object.
  const SayHello& plugin() const noexcept { return *plugin_; }
  // The absolute path the module was loaded from.
  const std::string& path() const noexcept { return path_; }

 private:
  std::shared_ptr<void> library_;
  const SayHello* plugin_;
  std::string path_;
};

// A loaded module, or the message that says which file failed and why.
class [[nodiscard]] LoadResult {
 public:
  static LoadResult Success(Module module) { return LoadResult(std::move(module)); }
  static LoadResult Failure(std::string message) { return LoadResult(std::move(message)); }

  bool ok() const noexcept { return std::holds_alternative<Module>(outcome_); }
  explicit operator bool() const noexcept { return ok(); }

  const Module& module() const& { return std::get<Module>(outcome_); }
  Module&& module() && { return std::get<Module>(std::move(outcome_)); }
  const std::string& error() const& { return std::get<std::string>(outcome_); }

 private:
  explicit LoadResult(Module module) : outcome_(std::move(module)) {}
  explicit LoadResult(std::string message) : outcome_(std::move(message)) {}

  std::variant<Module, std::string> outcome_;
};

// Checks the file at path without loading it: the same checks LoadModule runs
// before handing the file to the dynamic loader. Returns the failure message,
// or nothing when the file would be handed over.
SAYHELLO_LOADER_API std::optional<std::string> CheckModuleFile(const std::string& path,
                                                               const ModuleCompatibility& host);

SAYHELLO_LOADER_API LoadResult LoadModule(const std::string& path, const LoadOptions& options,
                                          const ModuleCompatibility& host);

// Loads the module at path for a host built like the caller. A path without a
// slash names a file in the current directory; no library search takes place.
inline LoadResult LoadModule(const std::string& path, const LoadOptions& options = {}) {
  return LoadModule(path, options, ThisHostCompatibility());
}

}  // namespace sayhello
