// The loader's file checks on arbitrary bytes written as a module file: a
// clear refusal or an acceptance, never a crash or a hang, and never the
// acceptance of a file that an independent reading of the ELF layout refuses.
#include <sayhello/module_loader.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

#include "module_file_check.h"

namespace {

std::uint64_t Little(const std::uint8_t* data, std::size_t size, std::uint64_t at, int width) {
  if (at > size || static_cast<std::uint64_t>(width) > size - at) return UINT64_MAX;
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | data[at + static_cast<std::uint64_t>(i)];
  return value;
}

bool Within(std::uint64_t offset, std::uint64_t length, std::size_t size) {
  return offset <= size && length <= size - offset;
}

// What an acceptable module must have, read from raw offsets of the ELF64
// layout rather than through <elf.h>: an x86-64 shared object whose program
// headers and segments lie in the file, and a SayHello note for this host.
bool ReferenceAccepts(const std::uint8_t* data, std::size_t size) {
  if (size < 64 || std::memcmp(data,
                               "\x7f"
                               "ELF\x02\x01\x01",
                               7) != 0)
    return false;
  if (Little(data, size, 16, 2) != 3 || Little(data, size, 18, 2) != 62) return false;  // ET_DYN, x86-64
  const std::uint64_t phoff = Little(data, size, 32, 8);
  const std::uint64_t phnum = Little(data, size, 56, 2);
  if (phnum == 0 || !Within(phoff, phnum * 56, size)) return false;

  const sayhello::internal::ModuleCompatibility host = sayhello::internal::kThisHost;
  bool note_found = false;
  for (std::uint64_t i = 0; i < phnum; ++i) {
    const std::uint64_t header = phoff + i * 56;
    const std::uint64_t type = Little(data, size, header, 4);
    const std::uint64_t offset = Little(data, size, header + 8, 8);
    const std::uint64_t file_size = Little(data, size, header + 32, 8);
    if ((type == 1 || type == 2 || type == 4) && !Within(offset, file_size, size)) return false;
    if (type != 4) continue;
    const std::uint64_t align = Little(data, size, header + 48, 8) == 8 ? 8 : 4;
    for (std::uint64_t at = offset; at + 12 <= offset + file_size;) {
      const std::uint64_t name_size = Little(data, size, at, 4);
      const std::uint64_t desc_size = Little(data, size, at + 4, 4);
      const std::uint64_t note_type = Little(data, size, at + 8, 4);
      const std::uint64_t name_at = at + 12;
      const std::uint64_t desc_at = name_at + ((name_size + align - 1) & ~(align - 1));
      at = desc_at + ((desc_size + align - 1) & ~(align - 1));
      if (at > offset + file_size) break;
      if (name_size == 9 && note_type == 1 && std::memcmp(data + name_at, "SayHello", 9) == 0 &&
          Little(data, size, desc_at, 4) == host.api_version && desc_size == 4 + host.runtime_abi.size() + 1 &&
          std::memcmp(data + desc_at + 4, host.runtime_abi.data(), host.runtime_abi.size()) == 0) {
        note_found = true;
      }
    }
  }
  return note_found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int file = memfd_create("fuzzed-module", MFD_CLOEXEC);
  if (ftruncate(file, 0) != 0 || pwrite(file, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();

  const auto checked = sayhello::internal::CheckModuleDescriptor(file, sayhello::internal::kThisHost);
  if (!checked) {
    if (checked.error().empty()) __builtin_trap();  // a refusal always says why
  } else if (!ReferenceAccepts(data, size)) {
    __builtin_trap();  // accepted a file that is no module for this host
  }
  return 0;
}
