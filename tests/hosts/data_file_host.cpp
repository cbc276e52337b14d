// A host started with standard error closed that then opens its data file,
// which the kernel gives descriptor 2, and loads the module, which logs.
// Prints how many lines the logger dropped.
// Usage: data_file_host MODULE DATA_FILE
#include <sayhello/module_loader.h>
#include <sayhello/stdlog.h>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int data = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (data != 2) return 3;  // standard error was open after all
  const sayhello::LoadResult loaded = sayhello::LoadModule(argv[1]);
  if (!loaded) return 1;
  loaded->plugin().CallMe("into the data file?");
  stdlog::PrintLine("the host's own line");
  std::printf("dropped %llu\n", static_cast<unsigned long long>(stdlog::DroppedLines()));
  return 0;
}
