#include "module_inspection.h"

#include <sayhello/say_hello.h>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor.h"
#include "elf_file.h"
#include "error_text.h"
#include "module_file_check.h"
#include "module_note_reader.h"

namespace sayhello::internal {
namespace {

// The loader's message for a file it refuses.
std::string Refusal(const std::string& path, const std::string& cause) {
  return "cannot load module '" + path + "': " + cause;
}

void TakeNote(ModuleInspection& inspection, ModuleNote note) {
  inspection.api_version = note.api_version;
  inspection.runtime_abi = std::move(note.runtime_abi);
  inspection.metadata = std::move(note.metadata);
}

// What the parts of a refused file that can still be read say: its note,
// and its ELF facts when its layout passes the checks on its own.
void GatherWhatCanBeRead(int fd, ModuleInspection& inspection) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
  const FileReader file(fd, static_cast<std::uint64_t>(status.st_size));
  if (!file.head_status()) return;
  auto layout = ElfLayout::Read(file);
  if (!layout) return;
  if (auto note = FindModuleNote(file, layout->segments()); note && note->has_value()) {
    TakeNote(inspection, std::move(note.value()).value());
  }
  if (auto elf = layout->Check(file)) inspection.elf = std::move(elf).value();
}

}  // namespace

ModuleInspection InspectModuleFile(const std::string& path, const ModuleCompatibility& host) {
  ModuleInspection inspection;
  inspection.path = path;
  if (path.empty()) {
    inspection.refusal = Refusal(path, "empty path");
    return inspection;
  }
  const Descriptor file = OpenModuleFile(path);
  if (file.get() < 0) {
    inspection.refusal = Refusal(path, ErrorText(errno));
    return inspection;
  }

  auto checked = CheckModuleDescriptor(file.get(), host);
  if (!checked) {
    inspection.refusal = Refusal(path, checked.error());
    GatherWhatCanBeRead(file.get(), inspection);
    return inspection;
  }
  ModuleFacts& facts = checked.value();
  TakeNote(inspection, ModuleNote{facts.api_version, std::move(facts.runtime_abi), std::move(facts.metadata)});
  inspection.elf = std::move(facts.elf);
  return inspection;
}

}  // namespace sayhello::internal
