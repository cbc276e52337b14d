#include "module_file_check.h"
#include "error_text.h"

#include <sayhello/module_note.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sayhello::internal {
namespace {

// Bounds on what a sane module needs; anything larger is taken as damage
// rather than read into memory.
constexpr std::uint64_t kMaxDynamicBytes = std::uint64_t{64} * 1024;
constexpr std::uint64_t kMaxNoteBytes = std::uint64_t{64} * 1024;

using Cause = std::optional<std::string>;

Cause NotForThisPlatform(const std::string& what) { return "not a shared library for x86-64 Linux (" + what + ")"; }

Cause Damaged(const std::string& what) { return "damaged or truncated ELF file (" + what + ")"; }

// Reads from a file of known size; every read is checked against that size.
class FileReader {
 public:
  FileReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  std::uint64_t size() const { return size_; }

  bool Contains(std::uint64_t offset, std::uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }

  // Fills out with length bytes at offset; false if they are not all there.
  bool Read(std::uint64_t offset, void* out, std::size_t length) const {
    if (!Contains(offset, length)) return false;
    auto* into = static_cast<unsigned char*>(out);
    while (length > 0) {
      const ssize_t got = pread(fd_, into, length, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      into += got;
      offset += static_cast<std::uint64_t>(got);
      length -= static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_;
};

const char* MachineName(unsigned machine) {
  switch (machine) {
    case EM_386:
      return "i386";
    case EM_ARM:
      return "ARM";
    case EM_AARCH64:
      return "AArch64";
    case EM_RISCV:
      return "RISC-V";
    case EM_PPC64:
      return "PowerPC 64";
    case EM_S390:
      return "s390";
    default:
      return nullptr;
  }
}

Cause CheckIdentity(const Elf64_Ehdr& header) {
  const unsigned char* ident = header.e_ident;
  if (ident[EI_CLASS] != ELFCLASS64) return NotForThisPlatform("32-bit or unknown ELF class");
  if (ident[EI_DATA] != ELFDATA2LSB) return NotForThisPlatform("big-endian or unknown byte order");
  if (ident[EI_VERSION] != EV_CURRENT || header.e_version != EV_CURRENT) {
    return NotForThisPlatform("unknown ELF version");
  }
  if (ident[EI_OSABI] != ELFOSABI_SYSV && ident[EI_OSABI] != ELFOSABI_GNU) {
    return NotForThisPlatform("OS ABI " + std::to_string(ident[EI_OSABI]));
  }
  if (header.e_machine != EM_X86_64) {
    const char* name = MachineName(header.e_machine);
    return NotForThisPlatform("built for machine " + std::to_string(header.e_machine) +
                              (name != nullptr ? std::string(", ") + name : std::string()));
  }
  switch (header.e_type) {
    case ET_DYN:
      return std::nullopt;
    case ET_EXEC:
      return NotForThisPlatform("an executable");
    case ET_REL:
      return NotForThisPlatform("a relocatable object file");
    case ET_CORE:
      return NotForThisPlatform("a core dump");
    default:
      return NotForThisPlatform("ELF file type " + std::to_string(header.e_type));
  }
}

bool IsPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The address ranges that loading maps from the file, to check that what the
// dynamic loader reads at load time lies inside them.
class LoadedImage {
 public:
  void Add(const Elf64_Phdr& load) { loads_.push_back(&load); }
  bool empty() const { return loads_.empty(); }

  // True if [address, address + length) lies within one segment's file bytes.
  bool CoversFileBytes(std::uint64_t address, std::uint64_t length) const {
    return Covers(address, length, &Elf64_Phdr::p_filesz);
  }

  // True if [address, address + length) lies within one segment's memory.
  bool CoversMemory(std::uint64_t address, std::uint64_t length) const {
    return Covers(address, length, &Elf64_Phdr::p_memsz);
  }

 private:
  bool Covers(std::uint64_t address, std::uint64_t length, Elf64_Xword Elf64_Phdr::*extent) const {
    for (const Elf64_Phdr* load : loads_) {
      const std::uint64_t size = load->*extent;
      if (address >= load->p_vaddr && address - load->p_vaddr <= size && length <= size - (address - load->p_vaddr)) {
        return true;
      }
    }
    return false;
  }

  std::vector<const Elf64_Phdr*> loads_;
};

Cause CheckSegments(const FileReader& file, const std::vector<Elf64_Phdr>& segments, LoadedImage& image) {
  std::uint64_t previous_load = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Elf64_Phdr& segment = segments[i];
    if (segment.p_type != PT_LOAD && segment.p_type != PT_DYNAMIC && segment.p_type != PT_NOTE) continue;
    if (!file.Contains(segment.p_offset, segment.p_filesz)) {
      return Damaged("segment " + std::to_string(i) + " extends past the end of the file");
    }
    if (segment.p_type != PT_LOAD) continue;
    if (segment.p_filesz > segment.p_memsz) {
      return Damaged("segment " + std::to_string(i) + " has more file bytes than memory");
    }
    if (segment.p_memsz > UINT64_MAX - segment.p_vaddr) {
      return Damaged("segment " + std::to_string(i) + " wraps around the address space");
    }
    if (segment.p_align > 1 &&
        (!IsPowerOfTwo(segment.p_align) || (segment.p_vaddr - segment.p_offset) % segment.p_align != 0)) {
      return Damaged("segment " + std::to_string(i) + " is misaligned");
    }
    if (!image.empty() && segment.p_vaddr < previous_load) {
      return Damaged("loadable segments out of order");
    }
    previous_load = segment.p_vaddr;
    image.Add(segment);
  }
  if (image.empty()) return Damaged("no loadable segment");
  return std::nullopt;
}

// Dynamic entries whose value is an address the dynamic loader reads at load
// time, each with the entry that gives its size where there is one.
struct AddressEntry {
  Elf64_Sxword address_tag;
  Elf64_Sxword size_tag;  // DT_NULL: no size entry; one byte is checked
};
constexpr AddressEntry kAddressEntries[] = {
    {DT_STRTAB, DT_STRSZ},
    {DT_SYMTAB, DT_NULL},
    {DT_HASH, DT_NULL},
    {DT_GNU_HASH, DT_NULL},
    {DT_RELA, DT_RELASZ},
    {DT_REL, DT_RELSZ},
    {DT_JMPREL, DT_PLTRELSZ},
    {DT_RELR, DT_RELRSZ},
    {DT_INIT_ARRAY, DT_INIT_ARRAYSZ},
    {DT_FINI_ARRAY, DT_FINI_ARRAYSZ},
    {DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ},
    {DT_INIT, DT_NULL},
    {DT_FINI, DT_NULL},
    {DT_VERSYM, DT_NULL},
    {DT_VERDEF, DT_NULL},
    {DT_VERNEED, DT_NULL},
};

Cause CheckDynamic(const FileReader& file, const Elf64_Phdr& dynamic, const LoadedImage& image, bool& is_executable) {
  if (dynamic.p_filesz > kMaxDynamicBytes || dynamic.p_filesz < sizeof(Elf64_Dyn)) {
    return Damaged("implausible dynamic section size");
  }
  if (!image.CoversFileBytes(dynamic.p_vaddr, dynamic.p_filesz)) {
    return Damaged("dynamic section outside the loadable segments");
  }
  std::vector<Elf64_Dyn> entries(dynamic.p_filesz / sizeof(Elf64_Dyn));
  if (!file.Read(dynamic.p_offset, entries.data(), entries.size() * sizeof(Elf64_Dyn))) {
    return Damaged("dynamic section unreadable");
  }

  auto value_of = [&](Elf64_Sxword tag) -> std::optional<std::uint64_t> {
    for (const Elf64_Dyn& entry : entries) {
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag == tag) return entry.d_un.d_val;
    }
    return std::nullopt;
  };

  bool terminated = false;
  for (const Elf64_Dyn& entry : entries) terminated = terminated || entry.d_tag == DT_NULL;
  if (!terminated) return Damaged("dynamic section not terminated");

  for (const AddressEntry& known : kAddressEntries) {
    const auto address = value_of(known.address_tag);
    if (!address) continue;
    const auto size = known.size_tag != DT_NULL ? value_of(known.size_tag) : std::optional<std::uint64_t>(1);
    if (!image.CoversMemory(*address, size.value_or(1))) {
      return Damaged("dynamic entry " + std::to_string(known.address_tag) + " points outside the module");
    }
  }
  if (!value_of(DT_STRTAB) || !value_of(DT_SYMTAB)) return Damaged("no symbol table");

  is_executable = (value_of(DT_FLAGS_1).value_or(0) & DF_1_PIE) != 0;
  return std::nullopt;
}

using NoteFound = ModuleFacts;

// Looks for the SayHello note in one note segment. Sets found when there is
// one; a second one, or a malformed one, is damage.
Cause ScanNotes(const FileReader& file, const Elf64_Phdr& segment, std::optional<NoteFound>& found) {
  if (segment.p_filesz > kMaxNoteBytes) return Damaged("implausible note segment size");
  std::vector<unsigned char> bytes(segment.p_filesz);
  if (!file.Read(segment.p_offset, bytes.data(), bytes.size())) return Damaged("note segment unreadable");
  const std::uint64_t align = segment.p_align == 8 ? 8 : 4;
  auto padded = [align](std::uint64_t n) { return (n + align - 1) & ~(align - 1); };

  std::uint64_t at = 0;
  while (bytes.size() - at >= sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr header;
    std::memcpy(&header, bytes.data() + at, sizeof header);
    at += sizeof header;
    const std::uint64_t name_span = padded(header.n_namesz);
    const std::uint64_t desc_span = padded(header.n_descsz);
    if (name_span > bytes.size() - at || desc_span > bytes.size() - at - name_span) {
      return Damaged("note runs past its segment");
    }
    const unsigned char* name = bytes.data() + at;
    const unsigned char* desc = name + name_span;
    at += name_span + desc_span;

    const bool ours = header.n_namesz == sizeof kModuleNoteName &&
                      std::memcmp(name, kModuleNoteName, sizeof kModuleNoteName) == 0 &&
                      header.n_type == kModuleNoteType;
    if (!ours) continue;
    if (found) return std::string("more than one SayHello compatibility note");
    if (header.n_descsz < sizeof(std::uint32_t) + 1 || desc[header.n_descsz - 1] != '\0') {
      return std::string("malformed SayHello compatibility note");
    }
    NoteFound note;
    std::memcpy(&note.api_version, desc, sizeof note.api_version);
    note.runtime_abi.assign(reinterpret_cast<const char*>(desc) + sizeof note.api_version);
    found = std::move(note);
  }
  return std::nullopt;
}

Cause CheckCompatibility(const std::optional<NoteFound>& note, const ModuleCompatibility& host) {
  if (!note) return std::string("not built as a SayHello module (no compatibility note)");
  if (note->api_version != host.api_version) {
    return "built against say_hello.h version " + std::to_string(note->api_version) + ", this host uses version " +
           std::to_string(host.api_version);
  }
  if (note->runtime_abi != host.runtime_abi) {
    return "built for the C++ runtime '" + note->runtime_abi + "', this host uses '" + std::string(host.runtime_abi) +
           "'";
  }
  return std::nullopt;
}

}  // namespace

namespace {

Cause FirstProblem(int fd, const ModuleCompatibility& host, ModuleFacts& facts) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return "cannot examine: " + ErrorText(errno);
  if (!S_ISREG(status.st_mode)) return std::string("not a regular file");
  const FileReader file(fd, static_cast<std::uint64_t>(status.st_size));

  // 1. Is it an ELF shared library for this platform at all?
  Elf64_Ehdr header{};
  const std::size_t header_bytes = file.size() < sizeof header ? file.size() : sizeof header;
  if (!file.Read(0, &header, header_bytes)) return "cannot read: " + ErrorText(errno);
  if (header_bytes < SELFMAG || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return NotForThisPlatform("not an ELF file");
  }
  if (header_bytes < sizeof header) return Damaged("header cut short");
  if (auto cause = CheckIdentity(header)) return cause;

  // 2. Is its structure intact, so that mapping it cannot fault?
  if (header.e_ehsize != sizeof(Elf64_Ehdr) || header.e_phentsize != sizeof(Elf64_Phdr)) {
    return Damaged("unexpected header sizes");
  }
  if (header.e_phnum == 0 || header.e_phnum == PN_XNUM) return Damaged("no program headers");
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (!file.Read(header.e_phoff, segments.data(), segments.size() * sizeof(Elf64_Phdr))) {
    return Damaged("program headers lie outside the file");
  }
  LoadedImage image;
  if (auto cause = CheckSegments(file, segments, image)) return cause;

  const Elf64_Phdr* dynamic = nullptr;
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type == PT_DYNAMIC) dynamic = &segment;
  }
  if (dynamic == nullptr) return Damaged("no dynamic section");
  bool is_executable = false;
  if (auto cause = CheckDynamic(file, *dynamic, image, is_executable)) return cause;
  if (is_executable) return NotForThisPlatform("a position-independent executable");

  // 3. Was it built as a module for a host like this one?
  std::optional<NoteFound> note;
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type != PT_NOTE) continue;
    if (auto cause = ScanNotes(file, segment, note)) return cause;
  }
  if (auto cause = CheckCompatibility(note, host)) return cause;
  facts = std::move(*note);
  return std::nullopt;
}

}  // namespace

Result<ModuleFacts> CheckModuleDescriptor(int fd, const ModuleCompatibility& host) {
  ModuleFacts facts;
  if (auto cause = FirstProblem(fd, host, facts)) return Result<ModuleFacts>::Failure(std::move(*cause));
  return Result<ModuleFacts>::Success(std::move(facts));
}

}  // namespace sayhello::internal
