#include "commands/module_inspection.h"

#include <utility>

#include "elf/module_file.h"
#include "elf/module_file_check.h"
#include "elf/module_refusals.h"
#include "elf/search_path.h"
#include "libraries/libraries_to_load.h"
#include "loading/descriptor_load.h"
#include "signatures/signed_file.h"

namespace sayhello::internal {
namespace {

// What the signature file read says, before anything is verified.
SignatureState StateOf(const SignatureFile& read) {
  SignatureState state;
  if (read.missing) return state;
  if (!read.signature) {
    state.kind = SignatureState::Kind::kInvalid;
    state.problem = "signature file '" + read.path + "': " + read.signature.error();
    return state;
  }
  state.kind = SignatureState::Kind::kUnverified;
  state.key_id = KeyIdText(read.signature->key_id);
  state.trusted_comment = read.signature->trusted_comment;
  return state;
}

// Reads the file open as descriptor as the loader does; with keys, whole,
// verifying its signature first, and recording in inspection what the
// verification found.
Result<ModuleFile> ReadAsTheLoader(Descriptor descriptor, ModuleInspection& inspection,
                                   std::span<const TrustedKey> keys) {
  const SignatureFile signature = ReadSignatureFile(inspection.path);
  inspection.signature = StateOf(signature);
  auto read = ReadSignedFile(std::move(descriptor), signature, keys);
  if (!read) {
    // The signature does not verify; a file that cannot be read leaves it
    // unverified.
    if (read.failure().kind() == FailureKind::kNotTrusted &&
        inspection.signature.kind == SignatureState::Kind::kUnverified) {
      inspection.signature.kind = SignatureState::Kind::kInvalid;
      inspection.signature.problem = read.error();
    }
    return read.failure();
  }
  if (!keys.empty()) inspection.signature.kind = SignatureState::Kind::kVerified;
  return std::move(read->file);
}

}  // namespace

ModuleInspection InspectModuleFile(const std::string& path, LibraryResolver& libraries,
                                   std::span<const TrustedKey> keys, const ModuleCompatibility& host) {
  ModuleInspection inspection;
  inspection.path = path;
  auto refuse = [&](const Failure& cause) {
    inspection.refusal = LoadFailure(path, cause).message();
    return inspection;
  };
  auto descriptor = OpenModuleFile(path);
  if (!descriptor) {
    inspection.signature = StateOf(ReadSignatureFile(path));
    return refuse(descriptor.failure());
  }
  auto file = ReadAsTheLoader(std::move(descriptor).value(), inspection, keys);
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
  std::optional<LibraryGraph> graph;
  if (inspection.elf) {
    // $ORIGIN is the module's real folder, as the loader gives it.
    auto real_path = RealPathOf(file->descriptor.get());
    if (!real_path) return refuse(real_path.failure());
    graph = libraries.Resolve(*inspection.elf, FolderOf(*real_path));
    inspection.missing_libraries.emplace();
    for (const ResolvedLibrary& library : graph->libraries) {
      if (library.place == ResolvedLibrary::Place::kMissing) {
        inspection.missing_libraries->push_back({library.name, library.through});
      }
    }
  }
  if (!checked) return refuse(checked.failure());
  // Only once the loader's checks pass would the dynamic loader look for the
  // libraries.
  if (inspection.missing_libraries && !inspection.missing_libraries->empty()) {
    const MissingLibrary& first = inspection.missing_libraries->front();
    return refuse(LibraryNotFound(first.through, first.name));
  }
  if (graph) {
    if (auto to_load = LibrariesToLoad(*graph, !keys.empty()); !to_load) return refuse(to_load.failure());
  }
  return inspection;
}

}  // namespace sayhello::internal
