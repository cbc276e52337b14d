// The symbol version tables: DT_VERSYM has one entry per symbol; the
// version-need and version-definition records are chains of offsets that the
// dynamic loader follows until an offset of 0.
#include <type_traits>

#include "elf/elf_table_checks.h"

namespace sayhello::internal {
namespace {

std::uint64_t AuxOffset(const Elf64_Verneed& record) { return record.vn_aux; }
std::uint64_t AuxOffset(const Elf64_Verdef& record) { return record.vd_aux; }
std::uint64_t AuxCount(const Elf64_Verneed& record) { return record.vn_cnt; }
std::uint64_t AuxCount(const Elf64_Verdef& record) { return record.vd_cnt; }
std::uint64_t Next(const Elf64_Verneed& record) { return record.vn_next; }
std::uint64_t Next(const Elf64_Verdef& record) { return record.vd_next; }
std::uint64_t AuxName(const Elf64_Vernaux& aux) { return aux.vna_name; }
std::uint64_t AuxName(const Elf64_Verdaux& aux) { return aux.vda_name; }
std::uint64_t AuxNext(const Elf64_Vernaux& aux) { return aux.vna_next; }
std::uint64_t AuxNext(const Elf64_Verdaux& aux) { return aux.vda_next; }

// The version index a record or auxiliary entry carries: a definition its
// own, a need each of its auxiliary entries; 0 for the others.
template <class Entry>
std::uint64_t VersionIndex(const Entry& entry) {
  if constexpr (std::is_same_v<Entry, Elf64_Verdef>) return entry.vd_ndx & 0x7fffU;
  if constexpr (std::is_same_v<Entry, Elf64_Vernaux>) return entry.vna_other & 0x7fffU;
  return 0;
}

class VersionWalk {
 public:
  VersionWalk(const ElfImage& image, const StringTable& strings, const std::vector<std::string>& needed,
              LoaderReads& reads)
      : image_(image), strings_(strings), needed_(needed), reads_(reads) {}

  std::uint64_t highest_version() const { return highest_version_; }

  template <class Record, class Aux>
  Result<void> Walk(Elf64_Sxword tag, Elf64_Sxword count_tag, const char* what) {
    std::uint64_t address = image_.Value(tag);
    const std::uint64_t count = image_.Value(count_tag);
    for (std::uint64_t i = 0;; ++i) {
      if (i == count) return Damaged(std::string(what) + " run past their count");
      auto record = Read<Record>(address, what);
      if (!record) return record.failure();
      if constexpr (std::is_same_v<Record, Elf64_Verneed>) {
        if (auto named = CheckVersionFile(record->vn_file); !named) return named;
      }
      Take(VersionIndex(*record));
      // The dynamic loader follows the auxiliary entries until an offset of
      // 0, whatever the record's count says; the count bounds the walk here.
      std::uint64_t aux_address = address + AuxOffset(*record);
      for (std::uint64_t j = 0;; ++j) {
        if (j == AuxCount(*record)) return Damaged(std::string(what) + " run past their count");
        auto aux = Read<Aux>(aux_address, what);
        if (!aux) return aux.failure();
        if (auto name = strings_.At(AuxName(*aux), what); !name) return name.failure();
        Take(VersionIndex(*aux));
        if (AuxNext(*aux) == 0) break;
        aux_address += AuxNext(*aux);
      }
      if (Next(*record) == 0) return Passed();
      address += Next(*record);
    }
  }

 private:
  template <class Entry>
  Result<Entry> Read(std::uint64_t address, const char* what) {
    auto bytes = reads_.Table(image_, address, sizeof(Entry), what);
    if (!bytes) return bytes.failure();
    return Entries<Entry>(*bytes)[0];
  }

  void Take(std::uint64_t index) { highest_version_ = index > highest_version_ ? index : highest_version_; }

  // A version need names the library that defines its versions; the dynamic
  // loader finds it among the libraries loaded for the module and asserts
  // (ending the process) when it is none of them.
  Result<void> CheckVersionFile(std::uint64_t name_offset) {
    auto name = strings_.At(name_offset, "version needs");
    if (!name) return name.failure();
    for (const std::string& library : needed_) {
      if (library == *name) return Passed();
    }
    return Damaged("version needs name '" + std::string(*name) + "', which is not among its needed libraries");
  }

  const ElfImage& image_;
  const StringTable& strings_;
  const std::vector<std::string>& needed_;
  LoaderReads& reads_;
  std::uint64_t highest_version_ = 0;
};

}  // namespace

Result<void> CheckVersions(const ElfImage& image, const StringTable& strings, std::uint64_t symbol_count,
                           const std::vector<std::string>& needed, LoaderReads& reads) {
  VersionWalk walk(image, strings, needed, reads);
  if (image.Has(DT_VERNEED)) {
    auto walked = walk.Walk<Elf64_Verneed, Elf64_Vernaux>(DT_VERNEED, DT_VERNEEDNUM, "version needs");
    if (!walked) return walked;
  }
  if (image.Has(DT_VERDEF)) {
    auto walked = walk.Walk<Elf64_Verdef, Elf64_Verdaux>(DT_VERDEF, DT_VERDEFNUM, "version definitions");
    if (!walked) return walked;
  }
  if (!image.Has(DT_VERSYM)) return Passed();
  // The dynamic loader keeps one slot for each version index the records use
  // (none without records) and finds a symbol's by its DT_VERSYM entry.
  auto bytes = reads.Table(image, image.Value(DT_VERSYM), SaturatingBytes(symbol_count, 2), "symbol versions");
  if (!bytes) return bytes.failure();
  const Entries<Elf64_Versym> versions(*bytes);
  for (std::uint64_t i = 0; i < versions.size(); ++i) {
    if ((versions[i] & 0x7fff) > walk.highest_version()) {
      return Damaged("a symbol's version index names no version record");
    }
  }
  return Passed();
}

}  // namespace sayhello::internal
