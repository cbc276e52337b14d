// Reading a small file that comes from outside (a signature, a public key)
// whole and once, without letting it stall or flood the reader: whatever lies
// at its path, the open never waits (a FIFO without a writer) nor takes a
// controlling terminal, only a regular file is read, and no more than a
// fixed number of bytes, whatever its size says.
#pragma once

#include <sayhello/result.h>

#include <cstddef>
#include <string>

namespace sayhello::internal {

struct SmallFile {
  bool missing = false;  // nothing at path: its failure is "No such file or directory"
  Result<std::string> contents = Failure(FailureKind::kNotFound, "");
};

// The contents of the regular file at path, of at most max_size bytes. Fails
// with the system's words, with "a FIFO, not a regular file" (or a
// directory, a device, a socket, a symbolic link's target of that kind), or
// with "larger than MAX bytes".
SmallFile ReadSmallFile(const std::string& path, std::size_t max_size);

}  // namespace sayhello::internal
