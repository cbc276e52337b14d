// What a Module refers to: the loader's state of one loaded module, shared by
// the copies of a Module and counted by them.
#pragma once

#include <sayhello/module_loader.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "signatures/signature_check.h"

namespace sayhello::internal {

class SandboxProcess;

struct ModuleState {
  ModuleState(std::shared_ptr<void> library, const SayHello& plugin, std::string path, ModuleMetadata metadata,
              Signer signer, const SandboxProcess* sandbox)
      : library(std::move(library)),
        plugin(&plugin),
        path(std::move(path)),
        metadata(std::move(metadata)),
        signer(std::move(signer)),
        sandbox(sandbox) {}

  std::atomic<std::size_t> references{1};  // the Modules that refer to this state
  std::shared_ptr<void> library;           // keeps the module loaded, or its sandbox helper running
  const SayHello* plugin;
  std::string path;
  ModuleMetadata metadata;
  Signer signer;                  // empty where it was loaded without trusted keys
  const SandboxProcess* sandbox;  // the helper of a sandboxed module, kept by library; else null
};

}  // namespace sayhello::internal
