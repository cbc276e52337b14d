#include "module_note_reader.h"

#include <sayhello/module_note.h>

#include <cstring>
#include <string_view>
#include <utility>

namespace sayhello::internal {
namespace {

// Every note segment together: a module has a few dozen bytes of notes, and a
// bound keeps a file of many large note segments from costing seconds.
constexpr std::uint64_t kMaxNoteBytes = std::uint64_t{64} * 1024;

using NoteAnswer = Result<std::optional<ModuleNote>>;

// The descriptor's fields after the version: NUL-terminated strings, of which
// the runtime ABI is the first and the metadata the next three.
Result<ModuleNote> ParseDescriptor(const unsigned char* desc, std::uint32_t size) {
  if (size < sizeof(std::uint32_t) + 1 || desc[size - 1] != '\0') {
    return Result<ModuleNote>::Failure("malformed SayHello compatibility note");
  }
  ModuleNote note;
  std::memcpy(&note.api_version, desc, sizeof note.api_version);
  std::string* const fields[] = {&note.runtime_abi, &note.metadata.name, &note.metadata.version,
                                 &note.metadata.description};
  const char* at = reinterpret_cast<const char*>(desc) + sizeof(std::uint32_t);
  const char* const end = reinterpret_cast<const char*>(desc) + size;
  for (std::string* field : fields) {
    if (at == end) break;
    const std::string_view text(at);  // ends at a NUL within the descriptor: its last byte is one
    field->assign(text);
    at += text.size() + 1;
  }
  return Result<ModuleNote>::Success(std::move(note));
}

// The SayHello note among the notes of one segment's bytes, if there is one.
NoteAnswer ScanSegment(const std::vector<unsigned char>& bytes, std::uint64_t align) {
  // The descriptor starts at the next multiple of the alignment after header
  // and name together, and the next note after the descriptor likewise.
  auto aligned = [align](std::uint64_t n) { return (n + align - 1) & ~(align - 1); };
  std::optional<ModuleNote> found;
  std::uint64_t at = 0;
  while (bytes.size() - at >= sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr header;
    std::memcpy(&header, bytes.data() + at, sizeof header);
    const std::uint64_t desc_at = aligned(at + sizeof header + header.n_namesz);
    const std::uint64_t end = desc_at + header.n_descsz;
    if (end > bytes.size()) return NoteAnswer::Failure(DamageText("note runs past its segment"));
    const unsigned char* name = bytes.data() + at + sizeof header;
    at = aligned(end) < bytes.size() ? aligned(end) : bytes.size();

    if (header.n_type != kModuleNoteType || header.n_namesz != sizeof kModuleNoteName ||
        std::memcmp(name, kModuleNoteName, sizeof kModuleNoteName) != 0) {
      continue;
    }
    if (found) return NoteAnswer::Failure("more than one SayHello compatibility note");
    auto note = ParseDescriptor(bytes.data() + desc_at, header.n_descsz);
    if (!note) return NoteAnswer::Failure(note.error());
    found = std::move(note).value();
  }
  return NoteAnswer::Success(std::move(found));
}

}  // namespace

NoteAnswer FindModuleNote(const FileReader& file, const std::vector<Elf64_Phdr>& segments) {
  std::optional<ModuleNote> found;
  std::uint64_t scanned = 0;
  std::vector<unsigned char> bytes;
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type != PT_NOTE) continue;
    const std::uint64_t align = segment.p_align;
    if (align != 0 && align != 1 && align != 4 && align != 8) {
      return NoteAnswer::Failure(DamageText("note segment aligned to " + std::to_string(align) + " bytes"));
    }
    if (segment.p_filesz > kMaxNoteBytes - scanned) {
      return NoteAnswer::Failure(DamageText("note segments larger than 64 KiB in all"));
    }
    scanned += segment.p_filesz;
    bytes.resize(segment.p_filesz);
    if (auto read = file.Read(segment.p_offset, bytes.data(), bytes.size()); !read) {
      return NoteAnswer::Failure(read.error());
    }
    auto in_segment = ScanSegment(bytes, align == 8 ? 8 : 4);
    if (!in_segment) return in_segment;
    if (!*in_segment) continue;
    if (found) return NoteAnswer::Failure("more than one SayHello compatibility note");
    found = std::move(in_segment).value();
  }
  return NoteAnswer::Success(std::move(found));
}

}  // namespace sayhello::internal
