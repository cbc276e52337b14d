#include <sayhello/module_loader.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <dlfcn.h>

#include "elf/module_compatibility.h"
#include "elf/module_file.h"
#include "elf/module_file_check.h"
#include "elf/module_refusals.h"
#include "libraries/origin_libraries.h"
#include "loader/load_options.h"
#include "loader/loaded_modules.h"
#include "loader/module_state.h"
#include "loading/descriptor_load.h"
#include "loading/loadable_copy.h"
#include "sandbox/isolated_load.h"
#include "sandbox/sandbox_process.h"
#include "sandbox/sandboxed_plugin.h"
#include "signatures/signed_file.h"

namespace sayhello {

namespace internal {
// The one place that makes a Module.
struct ModuleAccess {
  static Module Make(std::shared_ptr<void> library, const SayHello& plugin, std::string path, ModuleMetadata metadata,
                     Signer signer, const SandboxProcess* sandbox = nullptr) {
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): counted and freed by Module
    return Module(
        new ModuleState(std::move(library), plugin, std::move(path), std::move(metadata), std::move(signer), sandbox));
  }
};
}  // namespace internal

namespace {

using namespace internal;

// A module file that passed the checks: the bytes read, still open, what the
// checks learnt of it, and who signed it where keys were given.
struct CheckedFile {
  ModuleFile file;
  ModuleFacts facts;
  Signer signer;
};

// Reads path once, verifies its signature with keys where any are given,
// then checks what was read.
Result<CheckedFile> ReadChecked(const std::string& path, std::span<const TrustedKey> keys) {
  auto descriptor = OpenModuleFile(path);
  if (!descriptor) return descriptor.failure();
  auto read = ReadSignedFile(std::move(descriptor).value(), path, keys);
  if (!read) return read.failure();
  auto facts = CheckModuleBytes(read->file.view(), read->file.size, kThisHost);
  if (!facts) return facts.failure();
  return CheckedFile{std::move(read->file), std::move(facts).value(), std::move(read->signer)};
}

// The descriptors to hand the dynamic loader for the module and the libraries
// it finds through $ORIGIN, each checked, and each verified with keys where
// any are given. Libraries loaded already are left out for this process
// (leave_out_loaded), not for a process of their own.
Result<LoadableModule> Prepare(CheckedFile& checked, const std::string& real_path, bool leave_out_loaded,
                               std::span<const TrustedKey> keys) {
  auto libraries = FindOriginLibraries(checked.facts.elf, FolderOf(real_path), leave_out_loaded, keys);
  if (!libraries) return libraries.failure();
  LoadableModule loadable;
  for (OriginLibrary& library : *libraries) {
    auto fd = LoadableDescriptor(library.file, library.real_path);
    if (!fd) return fd.failure().Prefixed("library '" + library.real_path + "': ");
    loadable.libraries.push_back(std::move(fd).value());
    loadable.needed.push_back(std::move(library.needed));
    loadable.library_paths.push_back(std::move(library.real_path));
  }
  auto module = LoadableDescriptor(checked.file, real_path);
  if (!module) return module.failure();
  loadable.module = std::move(module).value();
  loadable.real_path = real_path;
  if (checked.file.descriptor.is_open()) {
    auto file = NumberedFrom(std::move(checked.file.descriptor), 3);
    if (!file) return file.failure();
    loadable.file = std::move(file).value();
  }
  return loadable;
}

Result<Module> Load(const std::string& path, const LoadOptions& given) {
  auto read = ReadLoadOptions(given);
  if (!read) return read.failure();
  const LoadOptions& options = *read;

  const std::span<const TrustedKey> keys = options.trusted_keys;
  auto checked = ReadChecked(path, keys);
  if (!checked) return checked.failure();
  // From here on only the bytes read are used, never path again: what is
  // loaded is what was checked, whatever happens to path meanwhile.
  auto real_path = RealPathOf(checked->file.descriptor.get());
  if (!real_path) return real_path.failure();

  if (options.sandbox) {
    auto loadable = Prepare(*checked, *real_path, false, keys);
    if (!loadable) return loadable.failure();
    const auto cpu_seconds = std::max<std::int64_t>(0, options.sandbox_cpu_time_limit.count());
    const SandboxLimits limits{options.sandbox_load_time_limit, options.sandbox_call_time_limit,
                               options.sandbox_memory_limit, static_cast<std::uint64_t>(cpu_seconds)};
    auto process = SandboxProcess::Start(loadable->module.get(), *real_path, loadable->Libraries(), limits);
    if (!process) return process.failure();
    auto plugin = std::make_shared<SandboxedPlugin>(std::move(process).value());
    const SandboxProcess* sandbox = &plugin->process();
    const SayHello& object = *plugin;
    return ModuleAccess::Make(std::move(plugin), object, std::move(real_path).value(),
                              std::move(checked->facts.note.metadata), std::move(checked->signer), sandbox);
  }

  std::optional<LoadableModule> tried;
  if (options.isolate) {
    auto loadable = Prepare(*checked, *real_path, false, keys);
    if (!loadable) return loadable.failure();
    auto isolated =
        LoadInHelper(loadable->module.get(), *real_path, loadable->Libraries(), options.isolation_time_limit);
    if (!isolated) return isolated.failure();
    tried = std::move(loadable).value();
  }
  // With keys, a module loaded already from this file is taken only where it
  // was loaded from the very bytes just verified.
  std::optional<Bytes> verified;
  if (!keys.empty()) verified = checked->file.view();
  auto loaded = LoadedModules::Instance().Load(
      checked->file.id,
      [&]() -> Result<LoadableModule> {
        if (tried) return std::move(*tried);
        return Prepare(*checked, *real_path, true, keys);
      },
      verified);
  if (!loaded) return loaded.failure();
  std::shared_ptr<LoadedFile> library = std::move(loaded).value();

  dlerror();
  void* plugin = dlsym(library->handle(), kPluginSymbol);
  if (plugin == nullptr) return NoPlugin();

  // Only a module that passed every check is pinned in the process, so a
  // refused one is unloaded again at once.
  if (!options.unload_when_released) LoadedModules::Instance().Pin(library);
  return ModuleAccess::Make(std::move(library), *static_cast<const SayHello*>(plugin), std::move(real_path).value(),
                            std::move(checked->facts.note.metadata), std::move(checked->signer));
}

}  // namespace

Result<void> CheckModuleFile(const std::string& path) {
  if (auto checked = ReadChecked(path, {}); !checked) return LoadFailure(path, checked.failure());
  return Result<void>::Success();
}

LoadResult LoadModule(const std::string& path, const LoadOptions& options) {
  auto loaded = Load(path, options);
  if (!loaded) return LoadFailure(path, loaded.failure());
  return loaded;
}

}  // namespace sayhello
