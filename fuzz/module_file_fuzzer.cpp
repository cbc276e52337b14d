// The loader's file checks on arbitrary bytes written as a module file: a
// clear refusal or an acceptance, never a crash or a hang; the same verdict on
// the bytes the loader reads of the file as on the whole file; never the
// acceptance of a file that an independent reading of the ELF layout refuses;
// and every accepted file really loads: the dynamic loader, given the bytes
// the loader would give it in a child process, does not die by a signal.
#include <sayhello/module_loader.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include "elf/module_file.h"
#include "elf/module_file_check.h"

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

// Byte offsets of the ELF64 layout, written out rather than taken from <elf.h>.
constexpr std::uint64_t kPhdrSize = 56;
constexpr std::uint64_t kPtLoad = 1, kPtDynamic = 2, kPtNote = 4, kPtGnuStack = 0x6474e551;
constexpr std::uint64_t kFlagExecute = 1;

// Whether one note segment holds a SayHello note for this host. In a note,
// the descriptor starts at the next multiple of the alignment after header
// and name together, and the next note after the descriptor likewise.
bool SegmentHasOurNote(const std::uint8_t* data, std::size_t size, std::uint64_t offset, std::uint64_t length,
                       std::uint64_t align) {
  const sayhello::internal::ModuleCompatibility host = sayhello::internal::kThisHost;
  auto aligned = [align](std::uint64_t n) { return (n + align - 1) / align * align; };
  bool found = false;
  for (std::uint64_t at = 0; at + 12 <= length;) {
    const std::uint64_t name_size = Little(data, size, offset + at, 4);
    const std::uint64_t desc_size = Little(data, size, offset + at + 4, 4);
    const std::uint64_t type = Little(data, size, offset + at + 8, 4);
    const std::uint64_t desc_at = aligned(at + 12 + name_size);
    if (desc_at + desc_size > length) return false;  // a note running past its segment is damage
    const std::uint8_t* name = data + offset + at + 12;
    const std::uint8_t* desc = data + offset + desc_at;
    at = aligned(desc_at + desc_size);
    if (name_size != 9 || type != 1 || std::memcmp(name, "SayHello", 9) != 0) continue;
    if (found) return false;  // a second one is damage too
    const std::string_view abi = host.runtime_abi;
    found = desc_size >= 4 + abi.size() + 1 && desc[desc_size - 1] == 0 &&
            Little(desc, desc_size, 0, 4) == host.api_version && std::memcmp(desc + 4, abi.data(), abi.size()) == 0 &&
            desc[4 + abi.size()] == 0;
    if (!found) return false;
  }
  return found;
}

// What an acceptable module must have, read from raw offsets: an x86-64
// shared object whose program headers and segments lie in the file, a
// non-executable stack, and exactly one SayHello note, for this host.
bool ReferenceAccepts(const std::uint8_t* data, std::size_t size) {
  if (size < 64 || std::memcmp(data,
                               "\x7f"
                               "ELF\x02\x01\x01",
                               7) != 0)
    return false;
  if (Little(data, size, 16, 2) != 3 || Little(data, size, 18, 2) != 62) return false;  // ET_DYN, x86-64
  const std::uint64_t phoff = Little(data, size, 32, 8);
  const std::uint64_t phnum = Little(data, size, 56, 2);
  if (phnum == 0 || !Within(phoff, phnum * kPhdrSize, size)) return false;

  int notes_found = 0;
  bool stack_seen = false;
  for (std::uint64_t i = 0; i < phnum; ++i) {
    const std::uint64_t header = phoff + i * kPhdrSize;
    const std::uint64_t type = Little(data, size, header, 4);
    const std::uint64_t flags = Little(data, size, header + 4, 4);
    const std::uint64_t offset = Little(data, size, header + 8, 8);
    const std::uint64_t file_size = Little(data, size, header + 32, 8);
    if ((type == kPtLoad || type == kPtDynamic || type == kPtNote) && !Within(offset, file_size, size)) return false;
    if (type == kPtGnuStack) {
      if ((flags & kFlagExecute) != 0) return false;
      stack_seen = true;
    }
    if (type != kPtNote) continue;
    const std::uint64_t align = Little(data, size, header + 48, 8) == 8 ? 8 : 4;
    notes_found += SegmentHasOurNote(data, size, offset, file_size, align) ? 1 : 0;
  }
  return stack_seen && notes_found == 1;
}

// The executable address ranges of everything loaded before the module, so
// that a child can tell a fault in the dynamic loader from one in the
// module's own code (an ifunc resolver), which a module may have.
struct CodeRange {
  std::uintptr_t start, end;
};
CodeRange known_code[128];
int known_code_count = 0;

void RecordKnownCode() {
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void*) {
        for (int i = 0; i < info->dlpi_phnum && known_code_count < 128; ++i) {
          const auto& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
          const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
          known_code[known_code_count++] = {start, start + segment.p_memsz};
        }
        return 0;
      },
      nullptr);
}

constexpr int kModuleCodeFaulted = 3;

// In the child: a fault outside the code known before the load is the
// module's own code failing, and not the dynamic loader's; the child exits.
// A fault inside is re-raised, so the child dies by it.
void OnFault(int signal, siginfo_t*, void* context) {
  const auto pc = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
  for (int i = 0; i < known_code_count; ++i) {
    if (pc >= known_code[i].start && pc < known_code[i].end) {
      ::signal(signal, SIG_DFL);
      raise(signal);  // delivered once the handler returns
      return;
    }
  }
  _exit(kModuleCodeFaulted);
}

// The module's initialisers are its own code, which the checks do not judge:
// the child's copy names them with a tag the dynamic loader ignores.
void DropInitialisers(int file, const std::uint8_t* data, std::size_t size) {
  const std::uint64_t phoff = Little(data, size, 32, 8);
  const std::uint64_t phnum = Little(data, size, 56, 2);
  for (std::uint64_t i = 0; i < phnum; ++i) {
    const std::uint64_t header = phoff + i * kPhdrSize;
    if (Little(data, size, header, 4) != kPtDynamic) continue;
    const std::uint64_t offset = Little(data, size, header + 8, 8);
    const std::uint64_t length = Little(data, size, header + 32, 8);
    for (std::uint64_t at = offset; at + 16 <= offset + length; at += 16) {
      const std::uint64_t tag = Little(data, size, at, 8);
      if (tag == DT_INIT || tag == DT_INIT_ARRAY || tag == DT_PREINIT_ARRAY) {
        const std::uint64_t ignored = DT_LOOS;
        if (pwrite(file, &ignored, sizeof ignored, static_cast<off_t>(at)) != sizeof ignored) __builtin_trap();
      }
    }
  }
}

// Loads the module in fd in a child of the calling process; gives the
// child's wait status.
int LoadInChild(int fd) {
  const pid_t child = fork();
  if (child < 0) return 0;
  if (child == 0) {
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO;
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP}) sigaction(signal, &action, nullptr);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    _exit(dlopen(path, RTLD_NOW | RTLD_LOCAL) != nullptr ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Forking the fuzzer itself for every accepted input would copy all it has
// grown to; a small process forked at start-up does the forking instead. It
// takes a module's descriptor over a socket and answers with the wait status
// of a child that loaded it.
int loader_socket = -1;

void StartLoaderProcess() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) __builtin_trap();
  const pid_t loader = fork();
  if (loader < 0) __builtin_trap();
  if (loader > 0) {
    close(ends[1]);
    loader_socket = ends[0];
    return;
  }
  close(ends[0]);
  for (;;) {
    char byte;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received;
    while ((received = recvmsg(ends[1], &message, 0)) < 0 && errno == EINTR) {
    }
    if (received <= 0) _exit(0);  // the fuzzer has finished
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) _exit(2);
    int fd;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    const int status = LoadInChild(fd);
    close(fd);
    if (send(ends[1], &status, sizeof status, 0) != sizeof status) _exit(2);
  }
}

constexpr int kDynamicLoaderFatal = 127;

// Has the accepted file loaded by a child of the loader process; a child
// that dies by a signal is a finding.
void LoadAccepted(const std::uint8_t* data, std::size_t size) {
  const int copy = memfd_create("accepted-module", MFD_CLOEXEC);
  if (copy < 0 || pwrite(copy, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();
  DropInitialisers(copy, data, size);

  char byte = 0;
  iovec part{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof copy);
  std::memcpy(CMSG_DATA(header), &copy, sizeof copy);
  // libFuzzer's timer signals may interrupt either call.
  ssize_t sent;
  while ((sent = sendmsg(loader_socket, &message, 0)) < 0 && errno == EINTR) {
  }
  int status = 0;
  ssize_t received;
  while ((received = recv(loader_socket, &status, sizeof status, 0)) < 0 && errno == EINTR) {
  }
  if (sent != 1 || received != sizeof status) __builtin_trap();
  close(copy);
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "the dynamic loader died by signal %d on an accepted module\n", WTERMSIG(status));
    __builtin_trap();
  }
  // The dynamic loader ends the process with status 127 when one of its own
  // assertions fails ("Inconsistency detected by ld.so").
  if (WIFEXITED(status) && WEXITSTATUS(status) == kDynamicLoaderFatal) {
    std::fprintf(stderr, "the dynamic loader gave up on an accepted module\n");
    __builtin_trap();
  }
}

// The loader reads a file only as far as the dynamic loader will read it,
// in the steps ReadModuleFile takes: how far that is for these bytes.
std::uint64_t BytesTheLoaderReads(const std::uint8_t* data, std::size_t size) {
  std::uint64_t have = 0;
  std::uint64_t needed = std::min<std::uint64_t>(size, sayhello::internal::kFirstRead);
  while (needed > have) {
    have = needed;
    needed = sayhello::internal::ElfImage::BytesNeeded({data, have}, size);
  }
  return needed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // An accepted module needs the logger; loaded here, it is found by its
  // name when a child loads the module.
  if (dlopen(SAYHELLO_FUZZ_LOGGER_PATH, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    std::fprintf(stderr, "cannot load the logger: %s\n", dlerror());
    return 1;
  }
  RecordKnownCode();
  StartLoaderProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using sayhello::internal::CheckModuleBytes;
  using sayhello::internal::kThisHost;
  const auto checked = CheckModuleBytes({data, size}, kThisHost);
  // The checks of the bytes the loader reads say what the checks of the whole
  // file say: they read nothing past them.
  const std::uint64_t loader_reads = BytesTheLoaderReads(data, size);
  const auto read = CheckModuleBytes({data, loader_reads}, size, kThisHost);
  if (checked.ok() != read.ok() || (!checked && checked.error() != read.error())) __builtin_trap();
  if (!checked) {
    if (checked.error().empty()) __builtin_trap();  // a refusal always says why
    return 0;
  }
  if (!ReferenceAccepts(data, size)) __builtin_trap();  // accepted a file that is no module for this host
  LoadAccepted(data, loader_reads);                     // what the loader hands the dynamic loader
  return 0;
}
