// Loading, checking, describing and releasing modules through the C
// interface: each a call of the C++ interface, its failure reported as it is.
#include <sayhello/module_loader.h>
#include <sayhello/sayhello.h>

#include <new>
#include <utility>
#include <vector>

#include "c_api/c_errors.h"
#include "c_api/c_module.h"
#include "c_api/c_options.h"
#include "c_api/caller_struct.h"

namespace sayhello::c_api {
namespace {

// Builds the kInvalidArgument failure for a null pointer: NullArgument("sayhello_load", "path")
// gives "sayhello_load: path is a null pointer".
Failure NullArgument(const char* function, const char* name) {
  return Failure(FailureKind::kInvalidArgument, std::string(function) + ": " + name + " is a null pointer");
}

}  // namespace
}  // namespace sayhello::c_api

using namespace sayhello;
using namespace sayhello::c_api;

extern "C" {

sayhello_status sayhello_load(const char* path, const sayhello_load_options* options, sayhello_module** module,
                              sayhello_error** error) {
  // *module is cleared before Guarded runs, so the caller sees null after every failure, including
  // the non-free error slot that Guarded refuses without running the body.
  if (module != nullptr) *module = nullptr;
  return Guarded(error, [&]() -> Result<void> {
    if (path == nullptr) return NullArgument("sayhello_load", "path");
    // path is checked before module, so when both are null only path is named.
    if (module == nullptr) return NullArgument("sayhello_load", "module");
    // keys must live through LoadModule, because ReadOptions fills it and the options it returns
    // take their trusted keys from it.
    std::vector<TrustedKey> keys;
    auto read = ReadOptions(options, keys);
    if (!read) return std::move(read).failure();
    auto loaded = LoadModule(path, *read);
    if (!loaded) return std::move(loaded).failure();
    const Module& made = *loaded;
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the caller's, freed by sayhello_module_release
    *module = new sayhello_module{made, &made.plugin(), made.sandboxed()};
    return Result<void>::Success();
  });
}

sayhello_status sayhello_check_module_file(const char* path, sayhello_error** error) {
  return Guarded(error, [&]() -> Result<void> {
    if (path == nullptr) return NullArgument("sayhello_check_module_file", "path");
    return CheckModuleFile(path);
  });
}

// Deleting a null pointer does nothing, so releasing a null handle is allowed.
void sayhello_module_release(sayhello_module* module) {
  delete module;  // NOLINT(cppcoreguidelines-owning-memory): made by sayhello_load
}

sayhello_status sayhello_module_get_info(const sayhello_module* module, sayhello_module_info* info,
                                         sayhello_error** error) {
  return Guarded(error, [&]() -> Result<void> {
    if (module == nullptr) return NullArgument("sayhello_module_get_info", "module");
    if (info == nullptr) return NullArgument("sayhello_module_get_info", "info");
    // The struct size is checked before any field is written. An unset struct_size or one larger
    // than this loader's struct fails with info left untouched.
    auto size =
        CheckStructSize(*info, "sayhello_module_get_info: info", "sayhello_module_info", "sayhello_module_info_init()");
    if (!size) return size;
    const Module& loaded = module->module;
    const ModuleMetadata& metadata = loaded.metadata();
    // Each Write stores a field only when it lies wholly within the caller's struct_size, so an
    // older, shorter info simply lacks the later fields. The strings point into the Module that
    // the handle holds.
    Write(*info, &sayhello_module_info::path, loaded.path().c_str());
    Write(*info, &sayhello_module_info::name, metadata.name.c_str());
    Write(*info, &sayhello_module_info::version, metadata.version.c_str());
    Write(*info, &sayhello_module_info::description, metadata.description.c_str());
    Write(*info, &sayhello_module_info::signing_key_id, loaded.signing_key_id().c_str());
    Write(*info, &sayhello_module_info::trusted_comment, loaded.trusted_comment().c_str());
    Write(*info, &sayhello_module_info::sandboxed, module->sandboxed ? 1 : 0);
    return Result<void>::Success();
  });
}

sayhello_status sayhello_module_status(const sayhello_module* module, sayhello_error** error) {
  return Guarded(error, [&]() -> Result<void> {
    if (module == nullptr) return NullArgument("sayhello_module_status", "module");
    // A module that failed after loading answers kModuleFailed with the module's own failure text;
    // otherwise the status is SAYHELLO_OK.
    if (module->module.failed()) return Failure(FailureKind::kModuleFailed, module->module.failure());
    return Result<void>::Success();
  });
}

}  // extern "C"
