// A host built as hosts of the loader's releases 1.0 and 1.1 were: against
// their <sayhello/result.h>, whose failures carry a message and no kind. It
// must go on working with this loader. Usage: release_1_host MODULE
// NOT_A_MODULE; prints what each entry point answered, one line each.
#include <sayhello/module_loader.h>
#include <sayhello/trusted_key.h>

#include <cstdio>

namespace {

template <class Answer>
void Show(const char* call, const Answer& answer) {
  std::printf("%s: %s\n", call, answer ? "ok" : answer.error().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const sayhello::LoadResult loaded = sayhello::LoadModule(argv[1]);
  Show("LoadModule", loaded);
  if (loaded) std::printf("CallMe: %s\n", loaded->plugin().CallMe("World").c_str());
  Show("LoadModule", sayhello::LoadModule(argv[2], {.isolate = true}));
  Show("CheckModuleFile", sayhello::CheckModuleFile(argv[1]));
  Show("CheckModuleFile", sayhello::CheckModuleFile(argv[2]));
  Show("ReadTrustedKey", sayhello::ReadTrustedKey(argv[2]));
  Show("ParseTrustedKey", sayhello::ParseTrustedKey("RWQ"));
  return 0;
}
