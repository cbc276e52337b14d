#include "module_inspection.h"

#include <utility>

#include "module_file.h"
#include "module_file_check.h"
#include "module_refusals.h"

namespace sayhello::internal {

ModuleInspection InspectModuleFile(const std::string& path, const ModuleCompatibility& host) {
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
  auto checked = CheckModule(*image, host, &found);
  if (found.note) {
    inspection.api_version = found.note->api_version;
    inspection.runtime_abi = std::move(found.note->runtime_abi);
    inspection.metadata = std::move(found.note->metadata);
  }
  inspection.elf = std::move(found.elf);
  if (!checked) return refuse(checked.failure());
  return inspection;
}

}  // namespace sayhello::internal
