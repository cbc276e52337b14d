// Looking a symbol up in a library's dynamic symbols as the dynamic loader
// does, through its hash table, without loading it.
#pragma once

#include <optional>
#include <string_view>

#include "elf/elf_image.h"

namespace sayhello::internal {

// The definition in the library that a lookup of name without a version (as
// dlsym makes one) finds, through DT_GNU_HASH, or DT_HASH where it has none;
// none where it finds none. Meant for a library that passed the loading
// checks; one whose tables do not hold what they should defines nothing.
std::optional<Elf64_Sym> FindDefinition(const ElfImage& image, std::string_view name);

}  // namespace sayhello::internal
