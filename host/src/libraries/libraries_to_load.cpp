/*
 * Sorts each library in a module's resolved graph: leave it to the dynamic loader, hand it over
 * ahead of the module, or refuse the module. LibrariesToLoad refuses on the first refusal in graph
 * order, then walks the module's needs depth first, so each handed library comes after the ones it
 * needs. LoadableLibraries turns that list into descriptors in the same order.
 */
#include "libraries/libraries_to_load.h"

#include <set>
#include <utility>

#include "elf/module_refusals.h"
#include "loading/loadable_copy.h"

namespace sayhello::internal {
namespace {

// What the loader does with one library.
enum class Handling { kLeave, kHand, kRefuse };

struct Decision {
  Handling handling;
  std::optional<Failure> refusal;
};

Failure AboutLibrary(const LibraryFile& file, const Failure& cause) {
  return cause.Prefixed("library '" + file.path + "': ");
}

// The checks run in a fixed order. A library already loaded or reached through the system is left
// without looking at its file, and a file's own refusal comes before the soname test. Without
// keys, only a non-system file whose soname matches the needed name is handed; everything else is
// left.
Decision Decide(const ResolvedLibrary& library, bool keys_given) {
  using Place = ResolvedLibrary::Place;
  // The dynamic loader finds what the system's libraries need itself.
  if (library.place == Place::kLoaded || library.through_the_system) return {Handling::kLeave, std::nullopt};
  if (library.place == Place::kMissing) {
    if (!keys_given) return {Handling::kLeave, std::nullopt};  // the dynamic loader says so
    return {Handling::kRefuse, LibraryNotFound(library.through, library.name)};
  }
  const LibraryFile& file = *library.file;
  if (file.refusal) return {Handling::kRefuse, AboutLibrary(file, *file.refusal)};
  if (file.system) return {keys_given ? Handling::kHand : Handling::kLeave, std::nullopt};
  if (file.facts->soname == library.name) return {Handling::kHand, std::nullopt};
  if (!keys_given) return {Handling::kLeave, std::nullopt};
  const std::string answers_to =
      file.facts->soname.empty() ? "it has no soname" : "its soname is '" + file.facts->soname + "'";
  return {Handling::kRefuse,
          AboutLibrary(file, Failure(FailureKind::kNotTrusted,
                                     "needed as '" + library.name + "', but " + answers_to +
                                         ", so the dynamic loader would open a file by that name itself, which "
                                         "nobody verified: give the library that soname and need it by it"))};
}

}  // namespace

Result<std::vector<const ResolvedLibrary*>> LibrariesToLoad(const LibraryGraph& graph, bool keys_given) {
  // Refused in the order the dynamic loader would come upon them.
  for (const ResolvedLibrary& library : graph.libraries) {
    // Decide runs again during the walk, where only its handling counts. Here only a refusal
    // matters, and the first one in graph order is returned.
    if (Decision decision = Decide(library, keys_given); decision.refusal) return *decision.refusal;
  }
  std::vector<const ResolvedLibrary*> order;
  std::set<std::size_t> visited;
  std::set<const LibraryFile*> handed;  // a file needed by two names is loaded once
  // A post-order walk pushes a library only after everything it needs, so if the module needs A
  // and A needs B, the order is B, A. The index is marked before recursing, which stops cycles.
  // handed keeps the first name reached for each file.
  const auto visit = [&](const auto& self, std::size_t index) -> void {
    if (!visited.insert(index).second) return;
    const ResolvedLibrary& library = graph.libraries[index];
    for (const std::size_t need : library.needs) self(self, need);
    if (Decide(library, keys_given).handling == Handling::kHand && handed.insert(library.file).second) {
      order.push_back(&library);
    }
  };
  for (const std::size_t need : graph.module_needs) visit(visit, need);
  return order;
}

// Stops at the first library whose descriptor cannot be made and prefixes the failure with its
// path. System files pass on the descriptor found; the others go through LoadableDescriptor with
// their real path.
Result<std::vector<LoadableLibrary>> LoadableLibraries(const std::vector<const ResolvedLibrary*>& libraries) {
  std::vector<LoadableLibrary> loadable;
  for (const ResolvedLibrary* library : libraries) {
    LibraryFile& file = *library->file;
    auto descriptor =
        file.system ? NumberedFrom(std::move(file.file.descriptor), 3) : LoadableDescriptor(file.file, file.real_path);
    if (!descriptor) return AboutLibrary(file, descriptor.failure());
    loadable.push_back({library->name, std::move(descriptor).value(), file.real_path});
  }
  return loadable;
}

}  // namespace sayhello::internal
