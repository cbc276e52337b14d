// Reading a module file for the checks: once, into memory, as far as the
// dynamic loader will read it.
#pragma once

#include <sayhello/result.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <sys/types.h>

#include "elf/elf_image.h"
#include "system/descriptor.h"

namespace sayhello::internal {

// A file's identity: what stays the same whatever its path.
struct FileId {
  dev_t device;
  ino_t inode;
  bool operator<(const FileId& other) const { return std::tie(device, inode) < std::tie(other.device, other.inode); }
};

struct ModuleFile {
  Descriptor descriptor;  // the file, still open
  FileId id;
  std::uint64_t size;                // the whole file's
  std::vector<unsigned char> bytes;  // from its start, everything the dynamic loader reads of it

  Bytes view() const { return bytes; }
};

// Opens a module file for checking and loading: read-only, non-blocking so
// that a FIFO at path cannot stall the caller in open(), and never the
// controlling terminal. Fails with the system's words, or for an empty path.
Result<Descriptor> OpenModuleFile(const std::string& path);

// The first read takes this much, which holds every table a small module's
// loading reads: most modules are read in one go.
inline constexpr std::uint64_t kFirstRead = std::uint64_t{16} * 1024;

// Reads the regular file open as descriptor: its ELF header and program
// headers and every segment the dynamic loader reads from it, each byte once;
// what lies past them (section headers, debugging information) is never read.
Result<ModuleFile> ReadModuleFile(Descriptor descriptor);

// Both of the above.
Result<ModuleFile> ReadModuleFile(const std::string& path);

// Reads the whole regular file open as descriptor, so that its signature can
// be verified before anything reads what its bytes say: nothing of them is
// decoded here. Each byte is read once, a piece at a time, each piece handed
// to each_piece (where given) as soon as it is read, in order.
Result<ModuleFile> ReadWholeModuleFile(Descriptor descriptor, const std::function<void(Bytes)>& each_piece = {});

// Keeps of a file read whole only what ReadModuleFile would have read: the
// part the dynamic loader reads, found from the bytes, now that they may be
// decoded.
void KeepLoadedPart(ModuleFile& file);

}  // namespace sayhello::internal
