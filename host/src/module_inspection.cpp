/*
 * Builds a ModuleInspection for one module file: reads and decodes it once, runs the module checks
 * while collecting whatever note and ELF facts they reached, then looks for needed libraries from
 * the file's real folder. Each refusal keeps what was gathered so far; a failed check outranks
 * missing libraries, and only the first missing library names the refusal.
 */
#include "module_inspection.h"

#include <utility>

#include "descriptor_load.h"
#include "module_file.h"
#include "module_file_check.h"
#include "module_refusals.h"

namespace sayhello::internal {

ModuleInspection InspectModuleFile(const std::string& path, LibrarySearch& libraries,
                                   const ModuleCompatibility& host) {
  ModuleInspection inspection;
  inspection.path = path;
  auto refuse = [&](const Failure& cause) {
    inspection.refusal = LoadFailure(path, cause).message();
    return inspection;
  };
  auto file = ReadModuleFile(path);
  if (!file) return refuse(file.failure());
  auto image = ElfImage::Decode(file->view(), file->size);
  if (!image) return refuse(image.failure());

  ModuleFindings found;
  // found is filled as far as the checks got, so a refused file still reports its note and ELF
  // facts.
  auto checked = CheckModule(*image, host, &found);
  if (found.note) {
    inspection.api_version = found.note->api_version;
    inspection.runtime_abi = std::move(found.note->runtime_abi);
    inspection.metadata = std::move(found.note->metadata);
  }
  inspection.elf = std::move(found.elf);
  if (inspection.elf) {
    // $ORIGIN is the module's real folder, as the loader gives it.
    auto real_path = RealPathOf(file->descriptor.get());
    if (!real_path) return refuse(real_path.failure());
    // "/opt/m/x.so" gives "/opt/m"; "/x.so" gives an empty folder, which becomes "/".
    const std::string folder = real_path->substr(0, real_path->rfind('/'));
    inspection.missing_libraries = libraries.FindMissing(*inspection.elf, folder.empty() ? "/" : folder);
  }
  if (!checked) return refuse(checked.failure());
  // Only once the loader's checks pass would the dynamic loader look for the
  // libraries.
  if (inspection.missing_libraries && !inspection.missing_libraries->empty()) {
    const MissingLibrary& first = inspection.missing_libraries->front();
    return refuse(LibraryNotFound(first.through, first.name));
  }
  return inspection;
}

}  // namespace sayhello::internal
