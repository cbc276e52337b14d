// sayhello-check-module: tells, without loading it, whether a host could load
// a module from where it lies. sayhello_add_module() runs it on every module
// right after linking it, so that a module the loader would refuse fails its
// build with the loader's own message instead of failing later, in a host:
// the loader's checks, then the libraries it needs, looked for as the dynamic
// loader would look for them from the module's folder with the module's own
// run path (a library the linker found by a -L folder alone is not found
// there). Given the module's object files too, it warns of each symbol their
// sources ask to export that the module does not export.
#include <cerrno>
#include <cstdio>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "commands/module_inspection.h"
#include "elf/elf_object_symbols.h"
#include "elf/module_file.h"
#include "libraries/library_resolver.h"
#include "loading/demangled_name.h"

namespace {

using namespace sayhello::internal;

constexpr char kUsage[] = "usage: sayhello-check-module [--remove-refused] MODULE [OBJECT...]\n";

// A module exports SayHelloPlugin alone. SayHello's own members (CallMe, the
// virtual table and type information) are the module's to define, but a
// host reaches them through SayHelloPlugin, so hiding them loses nothing;
// names with two leading underscores are the compiler's and its runtime's.
bool HiddenOnPurpose(std::string_view name) {
  for (std::string_view own : {"_ZN8SayHello", "_ZNK8SayHello", "_ZTV8SayHello", "_ZTI8SayHello", "_ZTS8SayHello"}) {
    if (name.starts_with(own)) return true;
  }
  return name.starts_with("__");
}

// The symbols the objects define for export that exports leaves out, sorted.
// An object that cannot be read as ELF (LLVM bitcode from link-time
// optimisation, say) tells nothing and is passed over.
std::set<std::string> NotExported(const std::vector<std::string>& objects, const std::vector<std::string>& exports) {
  const std::set<std::string, std::less<>> exported(exports.begin(), exports.end());
  std::set<std::string> dropped;
  for (const std::string& object : objects) {
    auto descriptor = OpenModuleFile(object);
    if (!descriptor) continue;
    auto file = ReadWholeModuleFile(std::move(descriptor).value());
    if (!file) continue;
    auto defined = ExportedDefinitions(file->view());
    if (!defined) continue;
    for (const std::string& name : *defined) {
      if (!exported.contains(name) && !HiddenOnPurpose(name)) dropped.insert(DemangledName(name));
    }
  }
  return dropped;
}

int Run(int argc, char** argv) {
  // With --remove-refused a refused module is removed, so that the build that
  // made it does not take it for up to date next time and pass without a word.
  const bool remove_refused = argc >= 3 && std::string_view(argv[1]) == "--remove-refused";
  const int first = remove_refused ? 2 : 1;
  if (argc <= first || std::string_view(argv[first]).starts_with('-')) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string module = argv[first];
  const std::vector<std::string> objects(argv + first + 1, argv + argc);

  LibraryResolver libraries(SearchPlaces::OfThisProcess(), Resolving::kForInspection);
  const ModuleInspection inspection = InspectModuleFile(module, libraries);
  if (!inspection.loadable()) {
    std::fprintf(stderr, "%s\n", inspection.refusal.c_str());
    if (remove_refused && unlink(module.c_str()) != 0 && errno != ENOENT) {
      const std::string reason = std::generic_category().message(errno);
      std::fprintf(stderr, "sayhello-check-module: cannot remove '%s': %s\n", module.c_str(), reason.c_str());
    }
    return 1;
  }
  for (const std::string& symbol : NotExported(objects, inspection.elf->exported_symbols)) {
    std::fprintf(stderr, "warning: %s: %s is not exported: a module exports SayHelloPlugin alone\n", module.c_str(),
                 symbol.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {  // out of memory, in practice
    std::fprintf(stderr, "sayhello-check-module: %s\n", error.what());
    return 1;
  }
}
