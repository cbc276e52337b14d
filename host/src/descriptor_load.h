// Loading a module file by its open descriptor, so that the dynamic loader
// maps the very file the checks read, whatever happens to its path meanwhile.
// Used by the loader in the host and by the isolation helper.
#pragma once

#include <sayhello/result.h>

#include <string>

namespace sayhello::internal {

// The name under which the dynamic loader opens the file behind fd. The
// dynamic loader knows a loaded object by the name it was opened with: the
// name must not be reused for another file while that object stays loaded.
std::string DescriptorName(int fd);

// The real absolute path of the file open as fd, as the kernel names it
// (symbolic links resolved; where it was, if it has been removed since).
Result<std::string> RealPathOf(int fd);

// Loads the module open as fd, with immediate binding and local scope: first
// the libraries it finds through $ORIGIN, from the folder of real_path, then
// the module itself by its descriptor's name. Gives the dynamic loader's
// handle, or its message.
Result<void*> LoadDescriptor(int fd, const std::string& real_path);

}  // namespace sayhello::internal
