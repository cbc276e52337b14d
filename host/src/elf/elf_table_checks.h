// The parts of the loading checks that walk a table each: symbols and their
// hash tables, symbol versions, relocations. They share what the dynamic
// loader reads while loading (which no relocation may change) and what the
// symbol table holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elf/elf_image.h"

namespace sayhello::internal {

// The address ranges of the dynamic section and the tables the dynamic loader
// reads while it loads a library.
class LoaderReads {
 public:
  void Note(std::uint64_t start, std::uint64_t length, const char* what) { reads_.push_back({start, length, what}); }
  // The table at [address, address + length), noted as read.
  Result<Bytes> Table(const ElfImage& image, std::uint64_t address, std::uint64_t length, const char* what) {
    Note(address, length, what);
    return image.Table(address, length, what);
  }

  // Sorts and merges the ranges, so that each question below costs a binary
  // search however many version records there are. Called once, after the
  // last Note.
  void Merge();
  // What a write of width bytes at target would change, if it touches a
  // range read: its name.
  std::optional<std::string_view> Overwritten(std::uint64_t target, std::uint64_t width) const;

 private:
  struct Range {
    std::uint64_t start, length;
    const char* what;
  };
  struct Span {
    std::uint64_t start, end;
  };
  std::vector<Range> reads_;
  std::vector<Span> merged_;
};

// What the relocation checks need of the symbol table.
struct SymbolTable {
  std::uint64_t count = 0;
  std::vector<bool> own;  // by index: bound to the library itself
};

// count * size, or UINT64_MAX where that overflows (and so lies in no file).
inline std::uint64_t SaturatingBytes(std::uint64_t count, std::uint64_t size) {
  return count > UINT64_MAX / size ? UINT64_MAX : count * size;
}

// The hash tables that symbol lookup walks, and the symbols they index;
// exports, where given, receives the names of the defined symbols others can
// bind to.
Result<SymbolTable> CheckSymbols(const ElfImage& image, const StringTable& strings, LoaderReads& reads,
                                 std::vector<std::string>* exports);

// The version tables: the records' chains, the libraries version needs name
// (among needed) and each symbol's version index.
Result<void> CheckVersions(const ElfImage& image, const StringTable& strings, std::uint64_t symbol_count,
                           const std::vector<std::string>& needed, LoaderReads& reads);

// Every relocation table lies in the file, and every relocation names a
// symbol of the table and writes within the writable segments, clear of what
// the dynamic loader reads. Merges reads first.
Result<void> CheckRelocations(const ElfImage& image, const SymbolTable& symbols, LoaderReads& reads);

}  // namespace sayhello::internal
