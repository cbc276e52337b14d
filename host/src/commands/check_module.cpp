// sayhello-check-module: runs the loader's checks on a module file without
// loading it. sayhello_add_module() runs it on every module right after
// linking it, so that a module the loader would refuse fails its build with
// the loader's own message instead of failing later, in a host.
#include <sayhello/module_loader.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace {

constexpr char kUsage[] = "usage: sayhello-check-module [--remove-refused] MODULE\n";

}  // namespace

int main(int argc, char** argv) {
  // With --remove-refused a refused module is removed, so that the build that
  // made it does not take it for up to date next time and pass without a word.
  const bool remove_refused = argc == 3 && std::string_view(argv[1]) == "--remove-refused";
  if (argc != 2 + (remove_refused ? 1 : 0) || std::string_view(argv[argc - 1]).starts_with('-')) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string module = argv[argc - 1];

  const sayhello::Result<void> checked = sayhello::CheckModuleFile(module);
  if (checked) return 0;
  std::fprintf(stderr, "%s\n", checked.error().c_str());
  if (remove_refused && unlink(module.c_str()) != 0 && errno != ENOENT) {
    const std::string reason = std::generic_category().message(errno);
    std::fprintf(stderr, "sayhello-check-module: cannot remove '%s': %s\n", module.c_str(), reason.c_str());
  }
  return 1;
}
