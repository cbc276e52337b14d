// A host of its own: it sets its prefix on the process logger, loads the
// greeter module through the loader and calls CallMe. The module's lines
// carry the host's prefix, since both share the one process logger.
// Then it does the same with a module of the example's own.
// Usage: example_host [MODULE...]   (default: the installed greeter module and
// the example's own module)
#include <sayhello/module_loader.h>
#include <sayhello/stdlog.h>

#include <cstdio>
#include <string>

#include <vector>

#ifndef EXAMPLE_MODULE_PATH
#define EXAMPLE_MODULE_PATH ""
#define EXAMPLE_OWN_MODULE_PATH ""
#endif

int main(int argc, char** argv) {
  std::vector<std::string> modules(argv + 1, argv + argc);
  if (modules.empty()) modules = {EXAMPLE_MODULE_PATH, EXAMPLE_OWN_MODULE_PATH};
  stdlog::SetPrefix("[example] ");

  for (const std::string& module : modules) {
    stdlog::PrintLine("loading", module);
    const sayhello::LoadResult loaded = sayhello::LoadModule(module);
    if (!loaded) {
      std::fprintf(stderr, "example_host: %s\n", loaded.error().c_str());
      return 1;
    }
    std::printf("%s\n", loaded->plugin().CallMe("example").c_str());
  }
  return 0;
}
