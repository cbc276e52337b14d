#include "elf/module_file.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#include "system/error_text.h"

namespace sayhello::internal {
namespace {

// Reads exactly length bytes at offset, or says why not.
Result<void> ReadExactly(int fd, std::uint64_t offset, unsigned char* into, std::uint64_t length) {
  while (length > 0) {
    const ssize_t got = pread(fd, into, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return FileError(errno, "cannot read: ");
    if (got == 0) return Failure(FailureKind::kNotFound, "cannot read: the file was cut short while being checked");
    into += got;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::uint64_t>(got);
  }
  return Passed();
}

// Steps through how far the dynamic loader reads a file of file_size bytes,
// calling have(n) whenever its first n bytes must be known before the next
// step; gives how many of them it reads. The headers tell how far that is:
// a second step takes the rest of it, a third at most when the program
// headers lie further than the first step reached.
template <class Have>
Result<std::uint64_t> LoadedExtent(std::uint64_t file_size, Have have) {
  std::uint64_t known = 0;
  std::uint64_t needed = std::min(file_size, kFirstRead);
  while (needed > known) {
    if (auto read = have(needed); !read) return read.failure();
    known = needed;
    needed = ElfImage::BytesNeeded(Bytes(have.bytes()).first(known), file_size);
  }
  return needed;
}

// Examines the file open as descriptor: a regular file, whose identity and
// size it takes.
Result<ModuleFile> Examine(Descriptor descriptor) {
  struct stat status {};
  if (fstat(descriptor.get(), &status) != 0) return FileError(errno, "cannot examine: ");
  if (!S_ISREG(status.st_mode)) return Failure(FailureKind::kNotFound, "not a regular file");
  return ModuleFile{
      std::move(descriptor), {status.st_dev, status.st_ino}, static_cast<std::uint64_t>(status.st_size), {}};
}

// Makes the first n bytes of file known, reading those not read yet.
class ReadUpTo {
 public:
  explicit ReadUpTo(ModuleFile& file) : file_(file) {}
  Result<void> operator()(std::uint64_t n) {
    const std::uint64_t have = file_.bytes.size();
    if (n <= have) return Passed();
    file_.bytes.resize(n);
    return ReadExactly(file_.descriptor.get(), have, file_.bytes.data() + have, n - have);
  }
  Bytes bytes() const { return file_.view(); }

 private:
  ModuleFile& file_;
};

// A file read whole has every byte known already.
class AlreadyRead {
 public:
  explicit AlreadyRead(const ModuleFile& file) : file_(file) {}
  Result<void> operator()(std::uint64_t /*n*/) const { return Passed(); }
  Bytes bytes() const { return file_.view(); }

 private:
  const ModuleFile& file_;
};

}  // namespace

Result<Descriptor> OpenModuleFile(const std::string& path) {
  if (path.empty()) return Failure(FailureKind::kInvalidArgument, "empty path");
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return FileError(errno);
  return Descriptor(fd);
}

Result<ModuleFile> ReadModuleFile(Descriptor descriptor) {
  auto file = Examine(std::move(descriptor));
  if (!file) return file;
  // What the first step took beyond the part the dynamic loader reads goes.
  auto extent = LoadedExtent(file->size, ReadUpTo(*file));
  if (!extent) return extent.failure();
  file->bytes.resize(*extent);
  return file;
}

Result<ModuleFile> ReadWholeModuleFile(Descriptor descriptor, const std::function<void(Bytes)>& each_piece) {
  auto file = Examine(std::move(descriptor));
  if (!file) return file;
  try {
    file->bytes.reserve(file->size);
  } catch (const std::exception&) {  // std::bad_alloc, or std::length_error for more than memory can address
    return Failure(FailureKind::kResource,
                   "cannot read: " + std::to_string(file->size) + " bytes are more than this process can hold");
  }
  // Pieces small enough to stay in the processor's cache while each_piece
  // reads them, large enough that the reads add little.
  constexpr std::uint64_t kPiece = std::uint64_t{256} * 1024;
  for (std::uint64_t have = 0; have < file->size;) {
    const std::uint64_t piece = std::min(kPiece, file->size - have);
    file->bytes.resize(have + piece);  // within what was reserved
    if (auto read = ReadExactly(file->descriptor.get(), have, file->bytes.data() + have, piece); !read) {
      return read.failure();
    }
    if (each_piece) each_piece(Bytes(file->bytes).subspan(have, piece));
    have += piece;
  }
  return file;
}

void KeepLoadedPart(ModuleFile& file) {
  // Every byte is known, so no step can fail.
  file.bytes.resize(*LoadedExtent(file.size, AlreadyRead(file)));
}

Result<ModuleFile> ReadModuleFile(const std::string& path) {
  auto descriptor = OpenModuleFile(path);
  if (!descriptor) return descriptor.failure();
  return ReadModuleFile(std::move(descriptor).value());
}

}  // namespace sayhello::internal
