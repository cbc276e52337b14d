// sayhello-sandbox-audit.so: the sandbox helper's rtld-audit library (see
// rtld-audit(7)), named by LD_AUDIT only in the helper the loader starts for
// a sandboxed module. It confines the sandboxed process at the last moment
// before any code of the module runs.
//
// The dynamic loader opens files to load the module: its checked bytes
// (/proc/self/fd/N) and the libraries it needs. So the filter, which forbids
// opening files, cannot be in place before the load starts; and once the load
// has returned, the module's initialisers and the resolvers run while
// relocating it have run. The dynamic loader maps the module and everything
// it needs first, then tells auditors that the set of loaded objects is
// consistent (la_activity, LA_ACT_CONSISTENT), and only then relocates and
// initialises what it mapped. That is where the process is confined: every
// file is mapped, no code of the module or of a library mapped for it has run.
//
// The sandboxed process asks for the module by a name no file answers to
// (sandbox::kModuleName), which this library alone maps to the module's
// descriptor; it maps the names the module needs libraries from its own
// folder by to their checked copies too. Without this library in place the
// module does not load at all. Until that name is asked for it changes
// nothing, so the helper's own start-up, and the helper's supervisor, are
// untouched.
//
// It runs in a link-map namespace of its own, with a C library of its own,
// and is built without the C++ runtime library and without sanitizers, which
// could not run there.
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sandbox/frame_send.h"
#include "sandbox/sandbox_policy.h"
#include "sandbox/sandbox_protocol.h"

namespace {

using namespace sayhello::internal;
using namespace sayhello::internal::sandbox;

enum class Stage { kDormant, kWaiting, kLoading, kConfined };
Stage stage = Stage::kDormant;

NeededNames needed;
char module_path[32];
char** library_paths = nullptr;  // "/proc/self/fd/N" of each needed name, in order

// Reads the helper's arguments: initialisers are handed those of the process.
[[gnu::constructor]] void ReadArguments(int argc, char** argv, char** /*environment*/) {
  needed = NeededNamesOf(argc, argv);
  if (needed.names == nullptr) return;
  std::snprintf(module_path, sizeof module_path, "/proc/self/fd/%d", kModuleFd);
  library_paths = static_cast<char**>(std::calloc(static_cast<std::size_t>(needed.count) + 1, sizeof(char*)));
  if (library_paths == nullptr) return;
  for (int i = 0; i < needed.count; ++i) {
    library_paths[i] = static_cast<char*>(std::malloc(32));
    if (library_paths[i] == nullptr) return;
    std::snprintf(library_paths[i], 32, "/proc/self/fd/%d", kFirstLibraryFd + i);
  }
  stage = Stage::kWaiting;
}

// Confines the process, or ends it: the module must not run unconfined.
void ConfineOrEnd() {
  stage = Stage::kConfined;
  // The module's and the libraries' descriptors are mapped and no longer
  // needed: the module keeps its channel and standard input, output and
  // error (/dev/null) only.
  close_range(3, kChannelFd - 1, 0);
  close_range(kChannelFd + 1, ~0U, 0);
  const char* step = "";
  const int error = Confine(getpid(), &step);
  if (error == 0) return;
  char why[256];
  // strerror: the process is single-threaded here.
  std::snprintf(why, sizeof why, "%ccannot confine the sandboxed process: %s: %s", kResourceKind, step,
                std::strerror(-error));  // NOLINT(concurrency-mt-unsafe)
  SendFrame(kChannelFd, FrameKind::kRefused, why);
  _exit(kCannotConfineStatus);
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] unsigned int la_version(unsigned int /*version*/) { return LAV_CURRENT; }

[[gnu::visibility("default")]] char* la_objsearch(const char* name, uintptr_t* /*cookie*/, unsigned int flag) {
  if (flag != LA_SER_ORIG || stage == Stage::kDormant) return const_cast<char*>(name);
  const std::string_view wanted = name;
  if (stage == Stage::kWaiting && wanted == kModuleName) {
    stage = Stage::kLoading;
    return module_path;
  }
  if (stage == Stage::kLoading) {
    for (int i = 0; i < needed.count; ++i) {
      if (wanted == needed.names[i]) return library_paths[i];
    }
  }
  return const_cast<char*>(name);
}

[[gnu::visibility("default")]] void la_activity(uintptr_t* /*cookie*/, unsigned int flag) {
  if (stage == Stage::kLoading && flag == LA_ACT_CONSISTENT) ConfineOrEnd();
}

}  // extern "C"
