/*
 * Loads the module named as the first argument, or welsh.so, and prints what it answers to
 * "World".
 */
#include <sayhello/module_loader.h>

#include <cstdio>

int main(int argc, char** argv) {
  auto loaded = sayhello::LoadModule(argc > 1 ? argv[1] : "welsh.so");
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());  // names the file and the cause
    return 1;
  }
  std::printf("%s\n", loaded->plugin().CallMe("World").c_str());
}
