#include "module_file_check.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "elf_file.h"
#include "error_text.h"
#include "module_note_reader.h"

namespace sayhello::internal {
namespace {

using Answer = Result<ModuleFacts>;

Check CheckCompatibility(const std::optional<ModuleNote>& note, const ModuleCompatibility& host) {
  if (!note) {
    return Check::Failure(
        "not built as a SayHello module (no compatibility note): build it with sayhello_add_module(), which "
        "compiles the note in");
  }
  if (note->api_version != host.api_version) {
    return Check::Failure("built against say_hello.h version " + std::to_string(note->api_version) +
                          ", this host uses version " + std::to_string(host.api_version));
  }
  if (note->runtime_abi != host.runtime_abi) {
    return Check::Failure("built for the C++ runtime '" + note->runtime_abi + "', this host uses '" +
                          std::string(host.runtime_abi) + "'");
  }
  return Passed();
}

}  // namespace

Answer CheckModuleDescriptor(int fd, const ModuleCompatibility& host) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return Answer::Failure("cannot examine: " + ErrorText(errno));
  if (!S_ISREG(status.st_mode)) return Answer::Failure("not a regular file");
  const FileReader file(fd, static_cast<std::uint64_t>(status.st_size));
  if (!file.head_status()) return Answer::Failure(file.head_status().error());

  // 1. An intact ELF shared library for this platform?
  auto layout = ElfLayout::Read(file);
  if (!layout) return Answer::Failure(layout.error());
  if (layout->is_executable())
    return Answer::Failure("not a shared library for x86-64 Linux (a position-independent executable)");

  // 2. Built as a module for a host like this one?
  auto note = FindModuleNote(file, layout->segments());
  if (!note) return Answer::Failure(note.error());
  if (auto compatible = CheckCompatibility(*note, host); !compatible) return Answer::Failure(compatible.error());

  // 3. Safe for the dynamic loader to load?
  auto elf = layout->Check(file);
  if (!elf) return Answer::Failure(elf.error());

  // 4. Offering what the loader looks up? Checked here, from the symbol
  // table, so that a module without it is refused before any of its code runs.
  const std::vector<std::string>& exports = elf->exported_symbols;
  if (std::find(exports.begin(), exports.end(), kPluginSymbol) == exports.end()) {
    return Answer::Failure(kNoPluginSymbol);
  }

  ModuleNote& found = *note.value();
  return Answer::Success(
      ModuleFacts{found.api_version, std::move(found.runtime_abi), std::move(found.metadata), std::move(elf).value()});
}

}  // namespace sayhello::internal
