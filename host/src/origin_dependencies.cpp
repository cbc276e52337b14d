#include "origin_dependencies.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <dlfcn.h>
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sayhello::internal {
namespace {

// Bounds far above what any library needs; a file beyond them is left to the
// dynamic loader's own search.
constexpr std::size_t kMaxSegments = 256;
constexpr std::size_t kMaxDynamicEntries = 4096;
constexpr std::uint64_t kMaxStringTableBytes = std::uint64_t{1} << 20;

bool ReadAt(int fd, std::uint64_t offset, void* out, std::size_t length) {
  auto* into = static_cast<char*>(out);
  while (length > 0) {
    const ssize_t got = pread(fd, into, length, static_cast<off_t>(offset));
    if (got <= 0) return false;
    into += got;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

// What the dynamic loader reads of a module to find its libraries.
struct DynamicStrings {
  std::vector<std::string> needed;
  std::string search_path;  // DT_RUNPATH, or DT_RPATH when there is no DT_RUNPATH
};

// The file offset of length bytes at address, read through the loadable
// segment that maps them, as the dynamic loader sees them.
std::optional<std::uint64_t> FileOffsetOf(const std::vector<Elf64_Phdr>& segments, std::uint64_t address,
                                          std::uint64_t length) {
  for (const Elf64_Phdr& load : segments) {
    if (load.p_type != PT_LOAD || address < load.p_vaddr) continue;
    const std::uint64_t into = address - load.p_vaddr;
    if (into <= load.p_filesz && length <= load.p_filesz - into) return load.p_offset + into;
  }
  return std::nullopt;
}

std::optional<DynamicStrings> ReadDynamicStrings(int fd) {
  Elf64_Ehdr header{};
  if (!ReadAt(fd, 0, &header, sizeof header) || header.e_phnum > kMaxSegments) return std::nullopt;
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (!ReadAt(fd, header.e_phoff, segments.data(), segments.size() * sizeof(Elf64_Phdr))) return std::nullopt;

  std::vector<Elf64_Dyn> entries;
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type != PT_DYNAMIC) continue;
    const std::size_t count = std::min<std::uint64_t>(segment.p_filesz / sizeof(Elf64_Dyn), kMaxDynamicEntries);
    const auto offset = FileOffsetOf(segments, segment.p_vaddr, count * sizeof(Elf64_Dyn));
    entries.resize(count);
    if (!offset || !ReadAt(fd, *offset, entries.data(), count * sizeof(Elf64_Dyn))) return std::nullopt;
  }

  std::vector<std::uint64_t> needed;
  std::optional<std::uint64_t> runpath;
  std::optional<std::uint64_t> rpath;
  std::uint64_t strtab = 0;
  std::uint64_t strsz = 0;
  for (const Elf64_Dyn& entry : entries) {
    if (entry.d_tag == DT_NULL) break;
    const std::uint64_t value = entry.d_un.d_val;
    if (entry.d_tag == DT_NEEDED) needed.push_back(value);
    if (entry.d_tag == DT_RUNPATH) runpath = value;
    if (entry.d_tag == DT_RPATH) rpath = value;
    if (entry.d_tag == DT_STRTAB) strtab = value;
    if (entry.d_tag == DT_STRSZ) strsz = value;
  }
  if (!runpath) runpath = rpath;
  if (needed.empty() || !runpath || strsz == 0 || strsz > kMaxStringTableBytes) return std::nullopt;

  const auto offset = FileOffsetOf(segments, strtab, strsz);
  std::string table(strsz, '\0');
  if (!offset || !ReadAt(fd, *offset, table.data(), table.size())) return std::nullopt;
  auto string_at = [&table](std::uint64_t at) -> std::string {
    if (at >= table.size()) return {};
    return table.c_str() + at;  // stops at the table's own NUL, or at the string's end
  };

  DynamicStrings strings;
  for (const std::uint64_t at : needed) strings.needed.push_back(string_at(at));
  strings.search_path = string_at(*runpath);
  return strings;
}

// entry with every $ORIGIN and ${ORIGIN} replaced by folder; nullopt when it
// holds another token, which is left to the dynamic loader.
std::optional<std::string> Substituted(std::string_view entry, const std::string& folder, bool& has_origin) {
  std::string out;
  has_origin = false;
  while (!entry.empty()) {
    const std::size_t dollar = entry.find('$');
    out.append(entry.substr(0, dollar));
    if (dollar == std::string_view::npos) break;
    entry.remove_prefix(dollar);
    std::size_t token = 0;
    if (entry.starts_with("${ORIGIN}")) {
      token = sizeof "${ORIGIN}" - 1;
    } else if (entry.starts_with("$ORIGIN") &&
               (entry.size() == sizeof "$ORIGIN" - 1 || entry[sizeof "$ORIGIN" - 1] == '/')) {
      token = sizeof "$ORIGIN" - 1;
    } else {
      return std::nullopt;
    }
    out += folder;
    has_origin = true;
    entry.remove_prefix(token);
  }
  return out;
}

bool IsFile(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool IsLoaded(const std::string& soname) {
  void* handle = dlopen(soname.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// Where name is found through the search path: the path of a library in an
// $ORIGIN folder (folder being real, so is the path), or nullopt when no entry
// has it or a plain entry has it first.
std::optional<std::string> FindThroughOrigin(const std::string& name, std::string_view search_path,
                                             const std::string& folder) {
  while (!search_path.empty()) {
    const std::size_t colon = search_path.find(':');
    const std::string_view entry = search_path.substr(0, colon);
    search_path.remove_prefix(colon == std::string_view::npos ? search_path.size() : colon + 1);
    bool has_origin = false;
    const auto directory = Substituted(entry, folder, has_origin);
    if (!directory || directory->empty()) continue;
    const std::string candidate = *directory + "/" + name;
    if (!IsFile(candidate)) continue;
    if (!has_origin) return std::nullopt;
    return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> OriginDependencies(int fd, const std::string& folder) {
  std::vector<std::string> found;
  const auto strings = ReadDynamicStrings(fd);
  if (!strings || strings->search_path.find("ORIGIN") == std::string::npos) return found;
  for (const std::string& name : strings->needed) {
    if (name.empty() || name.find('/') != std::string::npos) continue;
    // Most needs (the C++ runtime, the logger in a host that links it) are
    // loaded already; asking first spares a search of the folders.
    if (IsLoaded(name)) continue;
    if (auto path = FindThroughOrigin(name, strings->search_path, folder)) found.push_back(std::move(*path));
  }
  return found;
}

}  // namespace sayhello::internal
