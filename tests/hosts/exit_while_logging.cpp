// A host whose main() returns while other threads are still logging through
// the module: exit() then runs static destructors under their feet.
// Usage: exit_while_logging MODULE
#include <sayhello/module_loader.h>

#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const sayhello::LoadResult loaded = sayhello::LoadModule(argv[1]);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  const SayHello& plugin = loaded->plugin();
  for (int t = 0; t < 8; ++t) {
    std::thread([&plugin] {
      for (;;) plugin.CallMe("still logging");
    }).detach();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}
