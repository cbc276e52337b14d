// A host that does not link the process logger: it loads a module and calls
// CallMe once. Usage: bare_host MODULE NAME
#include <sayhello/module_loader.h>

#include <cstdio>

#include <dlfcn.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  void* logger = dlopen("libsayhello-stdlog.so.1", RTLD_NOW | RTLD_NOLOAD);
  std::printf("logger loaded before the module: %s\n", logger != nullptr ? "yes" : "no");

  const sayhello::LoadResult loaded = sayhello::LoadModule(argv[1]);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  std::printf("%s\n", loaded->plugin().CallMe(argv[2]).c_str());
  return 0;
}
