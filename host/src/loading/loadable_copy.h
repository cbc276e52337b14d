// What the dynamic loader is handed for a checked file: a sealed copy of the
// very bytes that were checked, in memory, which nobody can change afterwards,
// whatever happens to the file. The copy is a memfd, which the dynamic loader
// opens by its descriptor's name (/proc/self/fd/N).
//
// Where the kernel refuses to map such a copy executable (vm.memfd_noexec=2,
// or a security module's rule), the checked file's own descriptor is handed
// over instead: the dynamic loader then maps the file that was checked, but a
// write into that file in place after the checks would reach it.
#pragma once

#include <sayhello/result.h>

#include <string>

#include "elf/module_file.h"
#include "system/descriptor.h"

namespace sayhello::internal {

// The descriptor to hand the dynamic loader for file, numbered least (3 or
// above) or higher: the copy, named after real_path for people reading
// /proc/PID/maps, file's own descriptor left open in file; or file's own
// descriptor, taken from file, where copies cannot be executed.
Result<Descriptor> LoadableDescriptor(ModuleFile& file, const std::string& real_path, int least = 3);

// A copy of fd numbered least or above, so that it never takes standard
// input, output or error, nor a number reserved; the original is closed.
Result<Descriptor> NumberedFrom(Descriptor fd, int least);

}  // namespace sayhello::internal
