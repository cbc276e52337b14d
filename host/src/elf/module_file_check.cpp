#include "elf/module_file_check.h"

#include <string>
#include <utility>

#include "elf/module_refusals.h"
#include "elf/plugin_object_check.h"

namespace sayhello::internal {
namespace {

Result<void> CheckNotExecutable(const ElfImage& image) {
  if (image.is_executable()) return NotForThisPlatform("a position-independent executable");
  return Passed();
}

Result<void> CheckCompatibility(const ModuleNote& note, const ModuleCompatibility& host) {
  if (note.api_version != host.api_version) {
    const std::string ours = std::to_string(host.api_version);
    return Failure(FailureKind::kIncompatible, "built against say_hello.h version " + std::to_string(note.api_version) +
                                                   ", this host uses version " + ours +
                                                   "; rebuild it against this host's say_hello.h (version " + ours +
                                                   ")");
  }
  if (note.runtime_abi != host.runtime_abi) {
    return Failure(FailureKind::kIncompatible, "built for the C++ runtime '" + note.runtime_abi +
                                                   "', this host uses '" + std::string(host.runtime_abi) + "'");
  }
  return Passed();
}

}  // namespace

Result<ModuleFacts> CheckModule(const ElfImage& image, const ModuleCompatibility& host, ModuleFindings* findings) {
  const bool gathering = findings != nullptr;
  std::optional<Failure> refused;
  // Keeps the first failure; says whether to go on to the next step.
  auto go_on = [&](const auto& step) {
    if (!step && !refused) refused = step.failure();
    return gathering || !refused;
  };

  if (!go_on(CheckNotExecutable(image))) return *refused;

  // Built as a module for a host like this one?
  auto note = ReadModuleNote(image);
  if (!go_on(note)) return *refused;
  if (note) {
    if (gathering) findings->note = *note;
    if (!go_on(CheckCompatibility(*note, host))) return *refused;
  }

  // Safe for the dynamic loader to load?
  auto elf = CheckLoading(image, gathering);
  if (!go_on(elf)) return *refused;
  if (elf && gathering) findings->elf = *elf;

  // Offering what the loader looks up, a SayHello a host can call? Asked of
  // the symbol table as the dynamic loader's lookup asks it, and of the
  // relocations, so that a module without it is refused before any of its
  // code runs; only of tables that passed the checks.
  if (elf && !go_on(CheckPluginObject(image))) return *refused;

  if (refused) return *refused;
  return ModuleFacts{std::move(note).value(), std::move(elf).value()};
}

Result<ModuleFacts> CheckModuleBytes(Bytes bytes, std::uint64_t file_size, const ModuleCompatibility& host) {
  auto image = ElfImage::Decode(bytes, file_size);
  if (!image) return image.failure();
  return CheckModule(*image, host);
}

Result<ElfFacts> CheckLibrary(const ElfImage& image) {
  if (auto library = CheckNotExecutable(image); !library) return library.failure();
  return CheckLoading(image);
}

}  // namespace sayhello::internal
