/*
 * Implements ElfImage's decoding and its address-to-bytes accessors. Decode copies the ELF header
 * and program headers, then runs three steps in a fixed order: DecodeSegments fills loads_,
 * CheckSegmentsReadThroughTheImage checks notes, RELRO, TLS and the stack flag against loads_, and
 * DecodeDynamicSection reads the dynamic entries and builds last_by_tag_. Each later step relies
 * on loads_, through LoadHolding and Covers, so DecodeSegments must come first. BytesNeeded lets a
 * caller read a file in rounds until it holds every byte Decode will touch. Every accessor
 * translates a loaded address to a file offset through one loadable segment, then bounds it with
 * FileBytes.
 */
#include "elf/elf_image.h"

#include <algorithm>
#include <cstdio>

namespace sayhello::internal {

// 24 chars hold "0x", at most 16 hex digits and the terminator; 8000 gives "0x1f40".
std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// The two kinds differ so that a caller can tell a broken file (kDamaged) from a file that is
// simply some other kind (kNotAModule).
Failure Damaged(const std::string& what) {
  return Failure(FailureKind::kDamaged, "damaged or truncated ELF file (" + what + ")");
}

Failure NotForThisPlatform(const std::string& what) {
  return Failure(FailureKind::kNotAModule, "not a shared library for x86-64 Linux (" + what + ")");
}

// The string must end with a NUL inside the table; the view excludes that NUL and points into
// bytes_. For a table "\0libc.so.6\0", At(1) gives "libc.so.6", while At(11) is past the end.
Result<std::string_view> StringTable::At(std::uint64_t offset, const char* user) const {
  if (offset >= bytes_.size()) {
    return Damaged(std::string(user) + " names a string past the string table's end");
  }
  const auto* start = reinterpret_cast<const char*>(bytes_.data() + offset);
  const std::size_t room = bytes_.size() - offset;
  const void* end = std::memchr(start, '\0', room);
  if (end == nullptr) return Damaged(std::string(user) + " names a string that runs past the string table");
  return std::string_view(start, static_cast<std::size_t>(static_cast<const char*>(end) - start));
}

namespace {

// Bounds on what a sane library needs; anything larger is taken as damage.
constexpr std::uint64_t kMaxDynamicBytes = std::uint64_t{64} * 1024;
// DecodeSegments' message names 64 literally; it has to change along with this value.
constexpr std::size_t kMaxLoadSegments = 64;
constexpr std::uint64_t kMaxTlsBytes = std::uint64_t{1} << 30;

std::string Segment(std::size_t index) { return "segment " + std::to_string(index); }

// Zero is excluded; 8 passes because 8 & 7 is 0.
bool IsPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The segments whose contents the dynamic loader reads from the file.
bool IsReadFromFile(std::uint32_t type) {
  return type == PT_LOAD || type == PT_DYNAMIC || type == PT_NOTE || type == PT_INTERP;
}

// Whether [address, address + length) lies within extent bytes from the
// segment's address.
bool Spans(const Elf64_Phdr& segment, std::uint64_t extent, std::uint64_t address, std::uint64_t length) {
  // The subtraction happens only once address >= p_vaddr, and address + length is never formed, so
  // nothing wraps. With p_vaddr 0x1000 and extent 0x100, address 0x10f8 passes for length 8 and
  // fails for length 9.
  return address >= segment.p_vaddr && address - segment.p_vaddr <= extent &&
         length <= extent - (address - segment.p_vaddr);
}

// Only enriches the refusal message; unlisted machines give nullptr and just their number.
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

// The checks run from ELF class to file type, and the first mismatch gives the message. A
// position-independent executable is ET_DYN too and passes here; is_executable tells it apart.
Result<void> CheckIdentity(const Elf64_Ehdr& header) {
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
      return Passed();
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

}  // namespace

// With fewer than 64 bytes it asks for the header, capped at the file's size. If the file is not
// ELF64, or its program headers lie outside the file, it gives known.size(): nothing more is worth
// reading, and Decode will refuse it. Example: known holds 64 bytes, e_phoff is 64 and e_phnum is
// 7, so it gives 64 + 7 * 56 = 456; asked again with 456 bytes, it walks the segments.
std::uint64_t ElfImage::BytesNeeded(Bytes known, std::uint64_t file_size) {
  Elf64_Ehdr header;
  if (known.size() < sizeof header) return std::min<std::uint64_t>(file_size, sizeof header);
  std::memcpy(&header, known.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(Elf64_Phdr)) {
    return known.size();
  }
  const std::uint64_t table_bytes = std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  // Compares against the room left rather than adding, so a huge e_phoff cannot overflow.
  if (header.e_phoff > file_size || table_bytes > file_size - header.e_phoff) return known.size();
  const std::uint64_t table_end = header.e_phoff + table_bytes;
  if (table_end > known.size()) return table_end;
  // The header counts even when the program headers sit before its end.
  std::uint64_t needed = std::max<std::uint64_t>(table_end, sizeof header);
  const Entries<Elf64_Phdr> segments(known.subspan(header.e_phoff, table_bytes));
  for (std::uint64_t i = 0; i < segments.size(); ++i) {
    const Elf64_Phdr segment = segments[i];
    // Segments that lie past the file are skipped here; Decode reports them.
    if (!IsReadFromFile(segment.p_type) || segment.p_offset > file_size ||
        segment.p_filesz > file_size - segment.p_offset) {
      continue;
    }
    needed = std::max(needed, segment.p_offset + segment.p_filesz);
  }
  return needed;
}

// Takes the same magic and identity checks Decode makes, without decoding anything further.
bool ElfImage::IsForThisPlatform(Bytes first_bytes) {
  Elf64_Ehdr header;
  if (first_bytes.size() < sizeof header) return false;
  std::memcpy(&header, first_bytes.data(), sizeof header);
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && CheckIdentity(header).ok();
}

Result<ElfImage> ElfImage::Decode(Bytes bytes, std::uint64_t file_size) {
  ElfImage image(bytes, file_size);
  Elf64_Ehdr& header = image.header_;
  const std::size_t header_bytes = std::min(bytes.size(), sizeof header);
  // header_ starts zeroed, so a short file still gets its magic compared, and the rest reads as
  // zeros.
  if (header_bytes > 0) std::memcpy(&header, bytes.data(), header_bytes);
  // The magic is tested before the length, so a short non-ELF file is "not an ELF file" rather
  // than damaged.
  if (header_bytes < SELFMAG || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return NotForThisPlatform("not an ELF file");
  }
  if (header_bytes < sizeof header) return Damaged("header cut short");
  if (auto identity = CheckIdentity(header); !identity) return identity.failure();
  if (header.e_ehsize != sizeof(Elf64_Ehdr) || header.e_phentsize != sizeof(Elf64_Phdr)) {
    return Damaged("unexpected header sizes");
  }
  // PN_XNUM means the real count lies in section header 0, which is never read.
  if (header.e_phnum == 0 || header.e_phnum == PN_XNUM) return Damaged("no program headers");
  const std::uint64_t table_bytes = std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  // Contains bounds the table by the file's size; FileBytes then also bounds it by the bytes
  // given.
  if (!image.Contains(header.e_phoff, table_bytes)) return Damaged("program headers lie outside the file");
  auto table = image.FileBytes(header.e_phoff, table_bytes);
  if (!table) return table.failure();
  // The copy into aligned Elf64_Phdr entries lets later steps read fields directly.
  image.segments_.resize(header.e_phnum);
  std::memcpy(image.segments_.data(), table->data(), table->size());

  if (auto decoded = image.DecodeSegments(); !decoded) return decoded.failure();
  if (auto checked = image.CheckSegmentsReadThroughTheImage(); !checked) return checked.failure();
  if (auto decoded = image.DecodeDynamicSection(); !decoded) return decoded.failure();
  return image;
}

// The loadable segments as the dynamic loader maps them, and the file bytes of
// every segment whose contents it reads from the file.
Result<void> ElfImage::DecodeSegments() {
  // The end in memory of the last loadable segment kept, for the overlap check.
  std::uint64_t previous_end = 0;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const Elf64_Phdr& segment = segments_[i];
    if (!IsReadFromFile(segment.p_type)) continue;
    // Every segment the loader reads from the file must lie in it; those that are not PT_LOAD need
    // nothing further here.
    if (!Contains(segment.p_offset, segment.p_filesz)) return Damaged(Segment(i) + " extends past the end of the file");
    if (segment.p_type != PT_LOAD) continue;
    // The dynamic loader reads its tables, notes and program headers through
    // the mapping: a segment it cannot read would fault it.
    if ((segment.p_flags & PF_R) == 0) return Damaged(Segment(i) + " is not readable");
    if (segment.p_filesz > segment.p_memsz) return Damaged(Segment(i) + " has more file bytes than memory");
    // This bound keeps p_vaddr + p_memsz at 578 from wrapping.
    if (segment.p_memsz > UINT64_MAX - segment.p_vaddr) return Damaged(Segment(i) + " wraps around the address space");
    // An alignment of 0 or 1 means none. Otherwise address and offset must agree modulo it: vaddr
    // 0x201000 with offset 0x1000 and align 0x200000 differ by exactly 0x200000, so the segment
    // passes.
    if (segment.p_align > 1 &&
        (!IsPowerOfTwo(segment.p_align) || (segment.p_vaddr - segment.p_offset) % segment.p_align != 0)) {
      return Damaged(Segment(i) + " is misaligned");
    }
    // Each is mapped over what the ones before it left: an overlap would make
    // an address mean other bytes than the checks read there.
    if (!loads_.empty() && segment.p_vaddr < previous_end)
      return Damaged("loadable segments out of order or overlapping");
    // Checked before the push, so the 64th segment is kept and the 65th refused.
    if (loads_.size() == kMaxLoadSegments) return Damaged("more than 64 loadable segments");
    previous_end = segment.p_vaddr + segment.p_memsz;
    loads_.push_back(segment);
  }
  if (loads_.empty()) return Damaged("no loadable segment");
  return Passed();
}

// The segments the dynamic loader reads through the image once it is mapped,
// and the stack it asks for.
Result<void> ElfImage::CheckSegmentsReadThroughTheImage() const {
  bool stack_seen = false;
  for (const Elf64_Phdr& segment : segments_) {
    switch (segment.p_type) {
      case PT_PHDR:
        // PT_PHDR must lie within a load's file bytes, not just its memory, since LoadHolding
        // measures by p_filesz.
        if (LoadHolding(segment.p_vaddr, std::uint64_t{header_.e_phnum} * sizeof(Elf64_Phdr)) == nullptr) {
          return Damaged("program header table (PT_PHDR) outside the loaded image");
        }
        break;
      case PT_NOTE:
      case PT_GNU_PROPERTY: {
        // The dynamic loader reads notes (the GNU property note among them)
        // in the loaded image; the checks read them at their file offset.
        const Elf64_Phdr* load = LoadHolding(segment.p_vaddr, segment.p_memsz);
        // A note must lie entirely in file bytes, and its offset must be the one its address maps
        // to, so reading it at p_offset reads what is loaded.
        if (segment.p_memsz != segment.p_filesz || load == nullptr ||
            load->p_offset + (segment.p_vaddr - load->p_vaddr) != segment.p_offset) {
          return Damaged("note segment's address is not where its file offset says it is");
        }
        break;
      }
      case PT_GNU_RELRO:
        // Made read-only after relocation: outside the image that would be
        // whatever else the process has mapped there.
        if (!CoversMemory(segment.p_vaddr, segment.p_memsz)) {
          return Damaged("read-only-after-relocation range (PT_GNU_RELRO) outside the loaded image");
        }
        break;
      case PT_TLS:
        // The template must lie in file bytes, grow no smaller in memory, stay under 1 GiB, and
        // have a power-of-two alignment if one is set.
        if (LoadHolding(segment.p_vaddr, segment.p_filesz) == nullptr || segment.p_memsz < segment.p_filesz ||
            segment.p_memsz > kMaxTlsBytes || (segment.p_align > 1 && !IsPowerOfTwo(segment.p_align))) {
          return Damaged("thread-local storage template (PT_TLS) outside the loaded image or implausible");
        }
        // The dynamic loader divides by the alignment when it places a block
        // in the static thread-local area.
        if (segment.p_memsz != 0 && segment.p_align == 0) {
          return Damaged("thread-local storage template (PT_TLS) with an alignment of 0");
        }
        break;
      case PT_GNU_STACK:
        stack_seen = true;
        if ((segment.p_flags & PF_X) != 0) {
          return Failure(FailureKind::kDamaged,
                         "asks for an executable stack (PT_GNU_STACK with X), which would make the "
                         "host's stacks executable");
        }
        break;
      default:
        break;
    }
  }
  // A missing PT_GNU_STACK is treated like one with X set.
  if (!stack_seen) {
    return Failure(FailureKind::kDamaged,
                   "asks for an executable stack (no PT_GNU_STACK), which would make the host's stacks executable");
  }
  return Passed();
}

// The dynamic section as the dynamic loader reads it: where its address is
// loaded from, not at its file offset, where a copy would be checked in vain.
Result<void> ElfImage::DecodeDynamicSection() {
  const Elf64_Phdr* dynamic = nullptr;
  for (const Elf64_Phdr& segment : segments_) {
    if (segment.p_type != PT_DYNAMIC) continue;
    if (dynamic != nullptr) return Damaged("more than one dynamic section");
    dynamic = &segment;
  }
  if (dynamic == nullptr) return Damaged("no dynamic section");
  // At least one entry, at most 64 KiB, which is 4096 entries of 16 bytes.
  if (dynamic->p_filesz > kMaxDynamicBytes || dynamic->p_filesz < sizeof(Elf64_Dyn)) {
    return Damaged("implausible dynamic section size");
  }
  const Elf64_Phdr* load = LoadHolding(dynamic->p_vaddr, dynamic->p_filesz);
  if (load == nullptr) return Damaged("dynamic section outside the loadable segments");
  // The dynamic loader writes the load address into the entries that hold
  // addresses, in place.
  if (!CoversWritable(dynamic->p_vaddr, dynamic->p_filesz)) return Damaged("dynamic section in read-only memory");
  // The file offset at which the segment holding the section loads its address; it must equal
  // p_offset.
  const std::uint64_t mapped_at = load->p_offset + (dynamic->p_vaddr - load->p_vaddr);
  if (mapped_at != dynamic->p_offset) {
    return Damaged("dynamic section's file offset " + Hex(dynamic->p_offset) + " is not where its address " +
                   Hex(dynamic->p_vaddr) + " is loaded from, " + Hex(mapped_at));
  }
  auto bytes = FileBytes(mapped_at, dynamic->p_filesz);
  if (!bytes) return bytes.failure();
  const Entries<Elf64_Dyn> entries(*bytes);
  // Entries stop at DT_NULL. If none occurs in p_filesz, every entry is pushed and the sizes match
  // at 675; a partial trailing entry is ignored.
  for (std::uint64_t i = 0; i < entries.size(); ++i) {
    const Elf64_Dyn entry = entries[i];
    if (entry.d_tag == DT_NULL) break;
    dynamic_.push_back(entry);
  }
  if (dynamic_.size() == entries.size()) return Damaged("dynamic section not terminated");

  // stable_sort keeps the file order within a tag, so each run's last entry is the file's last.
  // Example: [SONAME a, NEEDED x, SONAME b] sorts to [NEEDED x, SONAME a, SONAME b] and keeps
  // [NEEDED x, SONAME b]. dynamic_ still holds all of them.
  last_by_tag_ = dynamic_;
  const auto by_tag = [](const Elf64_Dyn& a, const Elf64_Dyn& b) { return a.d_tag < b.d_tag; };
  std::stable_sort(last_by_tag_.begin(), last_by_tag_.end(), by_tag);
  // Of each run of one tag, keep the last: the one the dynamic loader takes.
  std::vector<Elf64_Dyn> last;
  for (std::size_t i = 0; i < last_by_tag_.size(); ++i) {
    if (i + 1 == last_by_tag_.size() || last_by_tag_[i + 1].d_tag != last_by_tag_[i].d_tag) {
      last.push_back(last_by_tag_[i]);
    }
  }
  last_by_tag_ = std::move(last);
  return Passed();
}

// last_by_tag_ holds one entry per tag, sorted, so a binary search finds it.
bool ElfImage::Has(Elf64_Sxword tag) const {
  return std::binary_search(last_by_tag_.begin(), last_by_tag_.end(), Elf64_Dyn{tag, {0}},
                            [](const Elf64_Dyn& a, const Elf64_Dyn& b) { return a.d_tag < b.d_tag; });
}

// Gives 0 both for a missing tag and for a stored 0; Has tells the two apart.
std::uint64_t ElfImage::Value(Elf64_Sxword tag) const {
  const auto found = std::lower_bound(last_by_tag_.begin(), last_by_tag_.end(), tag,
                                      [](const Elf64_Dyn& entry, Elf64_Sxword wanted) { return entry.d_tag < wanted; });
  return found != last_by_tag_.end() && found->d_tag == tag ? found->d_un.d_val : 0;
}

// The range must lie within both file_size_ and the bytes actually given, since Decode may be
// handed fewer bytes than the file holds.
Result<Bytes> ElfImage::FileBytes(std::uint64_t offset, std::uint64_t length) const {
  // Within the file means within the bytes given, which hold everything the
  // dynamic loader reads that lies within the file (BytesNeeded).
  if (!Contains(offset, length) || offset > bytes_.size() || length > bytes_.size() - offset) {
    return Damaged("a table runs past the end of the file");
  }
  return bytes_.subspan(offset, length);
}

// Gives the first match. The loads do not overlap (DecodeSegments), and only file bytes count, so
// an address in a segment's zero-filled tail finds none.
const Elf64_Phdr* ElfImage::LoadHolding(std::uint64_t address, std::uint64_t length) const {
  for (const Elf64_Phdr& load : loads_) {
    if (Spans(load, load.p_filesz, address, length)) return &load;
  }
  return nullptr;
}

// Translates address to its file offset in the one segment holding the whole range, then bounds
// the result by the file.
Result<Bytes> ElfImage::Table(std::uint64_t address, std::uint64_t length, const char* what) const {
  const Elf64_Phdr* load = LoadHolding(address, length);
  if (load == nullptr) return Damaged(std::string(what) + " outside the module");
  return FileBytes(load->p_offset + (address - load->p_vaddr), length);
}

// Example: a load at vaddr 0x1000, offset 0 and filesz 0x500 maps address 0x1200 to 0x300 bytes
// from offset 0x200. An address in the zero-filled tail, or in no segment, gives an empty span.
Bytes ElfImage::BytesFrom(std::uint64_t address) const {
  const Elf64_Phdr* load = LoadHolding(address, 1);
  if (load == nullptr) return {};
  auto bytes = FileBytes(load->p_offset + (address - load->p_vaddr), load->p_filesz - (address - load->p_vaddr));
  return bytes ? *bytes : Bytes();
}

// It needs only memory coverage. When fewer than 8 file bytes follow address, or none do (the
// zero-filled tail), the rest of word stays zero, as loading leaves it.
std::optional<std::uint64_t> ElfImage::LoadedWord(std::uint64_t address) const {
  std::uint64_t word = 0;
  if (!CoversMemory(address, sizeof word)) return std::nullopt;
  const Bytes file = BytesFrom(address);
  if (!file.empty()) std::memcpy(&word, file.data(), std::min<std::size_t>(file.size(), sizeof word));
  return word;
}

// Every bit in flags must be set on the segment, so flags 0 matches any load. The range is
// measured against p_memsz and must fit in one segment, so a range across two adjacent segments is
// not covered.
bool ElfImage::Covers(std::uint32_t flags, std::uint64_t address, std::uint64_t length) const {
  for (const Elf64_Phdr& load : loads_) {
    if ((load.p_flags & flags) == flags && Spans(load, load.p_memsz, address, length)) return true;
  }
  return false;
}

}  // namespace sayhello::internal
