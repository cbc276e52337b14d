#include "loading/loadable_copy.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "system/error_text.h"

// Since Linux 6.3: a memfd that may be made executable, where
// vm.memfd_noexec would otherwise seal it against execution.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace sayhello::internal {
namespace {

// What the dynamic loader reads can no longer change: no write, no change
// of size, no change of the seals.
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

Result<Descriptor> CreateMemfd(const std::string& name) {
  // The kernel takes names of up to 249 bytes; the end of a path says most.
  constexpr std::size_t kMaxName = 249;
  const std::string shown = name.size() <= kMaxName ? name : name.substr(name.size() - kMaxName);
  int fd = memfd_create(shown.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  // A kernel before 6.3 knows no MFD_EXEC, and makes every memfd executable.
  if (fd < 0 && errno == EINVAL) fd = memfd_create(shown.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return Failure(FailureKind::kResource, ErrorText(errno));
  return Descriptor(fd);
}

Result<Descriptor> SealedCopy(Bytes bytes, const std::string& name) {
  auto copy = CreateMemfd(name);
  if (!copy) return copy.failure();
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t done = write(copy->get(), bytes.data() + written, bytes.size() - written);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return Failure(FailureKind::kResource, ErrorText(errno));
    written += static_cast<std::size_t>(done);
  }
  if (fcntl(copy->get(), F_ADD_SEALS, kSeals) != 0) return Failure(FailureKind::kResource, ErrorText(errno));
  return copy;
}

// Whether this process may map a sealed memfd executable: asked once, the
// answer holds for the process's life.
bool CopiesCanBeExecuted() {
  static const bool can = [] {
    const unsigned char page[1] = {0};
    auto probe = SealedCopy(page, "sayhello-probe");
    if (!probe) return false;
    void* mapped = mmap(nullptr, 1, PROT_READ | PROT_EXEC, MAP_PRIVATE, probe->get(), 0);
    if (mapped == MAP_FAILED) return false;
    munmap(mapped, 1);
    return true;
  }();
  return can;
}

}  // namespace

Result<Descriptor> NumberedFrom(Descriptor fd, int least) {
  if (fd.get() >= least) return fd;
  const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, least);
  if (moved < 0) return Failure(FailureKind::kResource, ErrorText(errno));
  return Descriptor(moved);
}

Result<Descriptor> LoadableDescriptor(ModuleFile& file, const std::string& real_path, int least) {
  if (!CopiesCanBeExecuted()) return NumberedFrom(std::move(file.descriptor), least);
  auto copy = SealedCopy(file.view(), real_path);
  if (!copy) return copy.failure().Prefixed("cannot copy it into memory: ");
  return NumberedFrom(std::move(copy).value(), least);
}

}  // namespace sayhello::internal
