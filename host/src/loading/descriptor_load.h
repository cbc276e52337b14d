// Loading checked files by their descriptors, so that the dynamic loader maps
// the very bytes the checks read, whatever happens to their paths meanwhile.
// Used by the loader in the host and by the isolation helper.
#pragma once

#include <sayhello/result.h>

#include <string>
#include <string_view>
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
// as it is. A name found loaded is remembered until the dynamic loader next
// removes an object, so that most needs are answered without asking it.
bool IsLoaded(const std::string& needed);

// An address inside the object the dynamic loader loaded as handle, by which
// StillLoaded finds it again; null where it cannot tell.
const void* PlaceOf(void* handle);

// Whether the dynamic loader still holds an object opened as name, found at
// place (from PlaceOf while it was loaded); false for a null place.
bool StillLoaded(const void* place, const std::string& name);

// A library to load ahead of a module: the name the module needs it by, the
// descriptor of its checked bytes, and its real path, for messages (empty
// where the process that loads it does not know it).
struct LibraryDescriptor {
  std::string needed;
  int fd;
  std::string real_path;
};

// The objects loaded for a module: the dynamic loader's handle of the module,
// and the place (PlaceOf) of the module and of each library, by library; null
// for a library loaded already, which the dynamic loader was not handed.
struct DescriptorObjects {
  void* module = nullptr;
  const void* module_place = nullptr;
  std::vector<const void*> library_places;
};

// Loads each library not yet loaded by its name, in order, then the module
// open as fd, with immediate binding and local scope; the dynamic loader
// matches the module's needs to the libraries by soname. Gives what it
// loaded, or the dynamic loader's message.
Result<DescriptorObjects> LoadDescriptorObjects(int fd, const std::vector<LibraryDescriptor>& libraries);

// The same, giving the module's handle alone.
Result<void*> LoadDescriptors(int fd, const std::vector<LibraryDescriptor>& libraries);

// The dynamic loader's message on loading a module by descriptor, in a
// reader's words. The dynamic loader names each file by the name it was
// handed (/proc/self/fd/N), which says nothing to a reader, and C++ symbols by
// their mangled names. module_fd and the libraries' descriptors are those of
// the process that loaded them. The module, which the refusal names already,
// loses its name at the start of the message; a library is named there as
// "library 'PATH'"; elsewhere in the message either is named by its real path.
// C++ symbol names are demangled:
//   "/proc/self/fd/4: undefined symbol: _ZN7fixture7MissingEv, version FIXTURE_1"
// becomes "undefined symbol: fixture::Missing(), version FIXTURE_1".
Failure DynamicLoaderRefusal(std::string_view message, int module_fd, const std::string& module_path,
                             const std::vector<LibraryDescriptor>& libraries);

// The libraries as a helper process gets them: numbered from first_fd on, in
// order.
std::vector<LibraryDescriptor> NumberedFrom(std::vector<LibraryDescriptor> libraries, int first_fd);

}  // namespace sayhello::internal
