#include "module_file.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#include "error_text.h"

namespace sayhello::internal {
namespace {

// Reads exactly length bytes at offset, or says why not.
Check ReadExactly(int fd, std::uint64_t offset, unsigned char* into, std::uint64_t length) {
  while (length > 0) {
    const ssize_t got = pread(fd, into, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Failure("cannot read: " + ErrorText(errno));
    if (got == 0) return Failure("cannot read: the file was cut short while being checked");
    into += got;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::uint64_t>(got);
  }
  return Passed();
}

}  // namespace

Result<Descriptor> OpenModuleFile(const std::string& path) {
  if (path.empty()) return Failure("empty path");
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Failure(ErrorText(errno));
  return Descriptor(fd);
}

Result<ModuleFile> ReadModuleFile(Descriptor descriptor) {
  struct stat status {};
  if (fstat(descriptor.get(), &status) != 0) return Failure("cannot examine: " + ErrorText(errno));
  if (!S_ISREG(status.st_mode)) return Failure("not a regular file");
  ModuleFile file{std::move(descriptor), {status.st_dev, status.st_ino}, static_cast<std::uint64_t>(status.st_size), {}};
  // The headers tell how far the dynamic loader reads: a second read takes
  // the rest of that, a third at most when the program headers lie further
  // than the first read reached. What the first read took beyond it goes.
  std::uint64_t needed = std::min(file.size, kFirstRead);
  for (; needed > file.bytes.size(); needed = ElfImage::BytesNeeded(file.view(), file.size)) {
    const std::uint64_t have = file.bytes.size();
    file.bytes.resize(needed);
    if (auto read = ReadExactly(file.descriptor.get(), have, file.bytes.data() + have, needed - have); !read) {
      return read.failure();
    }
  }
  file.bytes.resize(needed);
  return file;
}

Result<ModuleFile> ReadModuleFile(const std::string& path) {
  auto descriptor = OpenModuleFile(path);
  if (!descriptor) return descriptor.failure();
  return ReadModuleFile(std::move(descriptor).value());
}

}  // namespace sayhello::internal
