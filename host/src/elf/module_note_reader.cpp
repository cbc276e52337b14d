#include "elf/module_note_reader.h"

#include <sayhello/module_note.h>

#include <optional>
#include <string_view>
#include <utility>

#include "elf/module_refusals.h"

namespace sayhello::internal {
namespace {

// Every note segment together: a module has a few dozen bytes of notes, and a
// bound keeps a file of many large note segments from costing seconds.
constexpr std::uint64_t kMaxNoteBytes = std::uint64_t{64} * 1024;

// The descriptor's fields after the version: NUL-terminated strings, of which
// the runtime ABI is the first and the metadata the next three.
Result<ModuleNote> ParseDescriptor(Bytes desc) {
  if (desc.size() < sizeof(std::uint32_t) + 1 || desc.back() != '\0') {
    return Failure(FailureKind::kDamaged, "malformed SayHello compatibility note");
  }
  ModuleNote note;
  note.api_version = Entries<std::uint32_t>(desc)[0];
  std::string* const fields[] = {&note.runtime_abi, &note.metadata.name, &note.metadata.version,
                                 &note.metadata.description};
  const char* at = reinterpret_cast<const char*>(desc.data()) + sizeof(std::uint32_t);
  const char* const end = reinterpret_cast<const char*>(desc.data()) + desc.size();
  for (std::string* field : fields) {
    if (at == end) break;
    const std::string_view text(at);  // ends at a NUL within the descriptor: its last byte is one
    field->assign(text);
    at += text.size() + 1;
  }
  return note;
}

// The SayHello note among the notes of one segment's bytes, into found if
// there is one.
Result<void> ScanSegment(Bytes bytes, std::uint64_t align, std::optional<ModuleNote>& found) {
  // The descriptor starts at the next multiple of the alignment after header
  // and name together, and the next note after the descriptor likewise.
  auto aligned = [align](std::uint64_t n) { return (n + align - 1) & ~(align - 1); };
  std::uint64_t at = 0;
  while (bytes.size() - at >= sizeof(Elf64_Nhdr)) {
    const Elf64_Nhdr header = Entries<Elf64_Nhdr>(bytes.subspan(at))[0];
    const std::uint64_t desc_at = aligned(at + sizeof header + header.n_namesz);
    const std::uint64_t end = desc_at + header.n_descsz;
    if (end > bytes.size()) return Damaged("note runs past its segment");
    const Bytes name = bytes.subspan(at + sizeof header, header.n_namesz);
    at = aligned(end) < bytes.size() ? aligned(end) : bytes.size();

    if (header.n_type != kModuleNoteType || name.size() != sizeof kModuleNoteName ||
        std::memcmp(name.data(), kModuleNoteName, sizeof kModuleNoteName) != 0) {
      continue;
    }
    if (found) return Failure(FailureKind::kDamaged, "more than one SayHello compatibility note");
    auto note = ParseDescriptor(bytes.subspan(desc_at, header.n_descsz));
    if (!note) return note.failure();
    found = std::move(note).value();
  }
  return Passed();
}

}  // namespace

Result<ModuleNote> ReadModuleNote(const ElfImage& image) {
  std::optional<ModuleNote> found;
  std::uint64_t scanned = 0;
  for (const Elf64_Phdr& segment : image.segments()) {
    if (segment.p_type != PT_NOTE) continue;
    const std::uint64_t align = segment.p_align;
    if (align != 0 && align != 1 && align != 4 && align != 8) {
      return Damaged("note segment aligned to " + std::to_string(align) + " bytes");
    }
    if (segment.p_filesz > kMaxNoteBytes - scanned) return Damaged("note segments larger than 64 KiB in all");
    scanned += segment.p_filesz;
    auto bytes = image.FileBytes(segment.p_offset, segment.p_filesz);
    if (!bytes) return bytes.failure();
    std::optional<ModuleNote> in_segment;
    if (auto scan = ScanSegment(*bytes, align == 8 ? 8 : 4, in_segment); !scan) return scan.failure();
    if (!in_segment) continue;
    if (found) return Failure(FailureKind::kDamaged, "more than one SayHello compatibility note");
    found = std::move(in_segment);
  }
  if (!found) return NoNote();
  return std::move(*found);
}

}  // namespace sayhello::internal
