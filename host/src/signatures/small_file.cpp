/*
 * Reads a small file from outside whole into a string, refusing anything but a regular file within
 * a size limit. Read opens without waiting or taking a terminal, checks kind and size with fstat
 * on that same descriptor, then reads up to one byte past the limit; ReadSmallFile records whether
 * the path was missing.
 */
#include "signatures/small_file.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system/descriptor.h"
#include "system/error_text.h"

namespace sayhello::internal {
namespace {

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

Failure TooLarge(std::size_t max_size) {
  return Failure(FailureKind::kNotTrusted, "larger than " + std::to_string(max_size) + " bytes");
}

Result<std::string> Read(const std::string& path, std::size_t max_size, bool& missing) {
  const Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.is_open()) {
    // Only ENOENT counts as missing; any other open failure leaves missing as the caller set it.
    missing = errno == ENOENT;
    return FileError(errno);
  }
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) return FileError(errno, "cannot examine: ");
  if (!S_ISREG(status.st_mode))
    return Failure(FailureKind::kNotFound, std::string(KindOf(status.st_mode)) + ", not a regular file");
  // A file whose stated size is over the limit (say 20000 bytes against 16384) is refused before
  // any byte is read.
  if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > max_size) return TooLarge(max_size);
  // One byte more than allowed, to tell a file that grew past the limit
  // since fstat from one that ends at it.
  std::string contents(max_size + 1, '\0');
  std::size_t have = 0;
  while (have < contents.size()) {
    const ssize_t got = read(fd.get(), contents.data() + have, contents.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return FileError(errno, "cannot read: ");
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  // With max_size 4096, 4097 bytes read means the file grew past the limit after fstat, so it is
  // refused.
  if (have > max_size) return TooLarge(max_size);
  contents.resize(have);
  return contents;
}

}  // namespace

SmallFile ReadSmallFile(const std::string& path, std::size_t max_size) {
  SmallFile file;
  file.contents = Read(path, max_size, file.missing);
  return file;
}

}  // namespace sayhello::internal
