// Loading checked files by their descriptors, so that the dynamic loader maps
// the very bytes the checks read, whatever happens to their paths meanwhile.
// Used by the loader in the host and by the isolation helper.
#pragma once

#include <sayhello/result.h>

#include <string>
#include <vector>

namespace sayhello::internal {

// The name under which the dynamic loader opens the file behind fd. The
// dynamic loader knows a loaded object by the name it was opened with: the
// name must not be reused for another file while that object stays loaded.
std::string DescriptorName(int fd);

// The real absolute path of the file open as fd, as the kernel names it
// (symbolic links resolved; where it was, if it has been removed since).
Result<std::string> RealPathOf(int fd);

// Whether a library that a module needs by name is loaded in the process
// already, under that name or that soname: the dynamic loader then takes it
// as it is.
bool IsLoaded(const std::string& needed);

// Whether the dynamic loader still holds an object opened as name.
bool StillLoaded(const std::string& name);

// A library to load ahead of a module: the name the module needs it by, and
// the descriptor of its checked bytes.
struct LibraryDescriptor {
  std::string needed;
  int fd;
};

// Loads each library not yet loaded by its name, in order, then the module
// open as fd, with immediate binding and local scope; the dynamic loader
// matches the module's needs to the libraries by soname. Gives the dynamic
// loader's handle of the module, or its message.
Result<void*> LoadDescriptors(int fd, const std::vector<LibraryDescriptor>& libraries);

}  // namespace sayhello::internal
