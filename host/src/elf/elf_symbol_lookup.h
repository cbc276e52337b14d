// Looking a symbol up in a library's dynamic symbols as the dynamic loader
// does, through its hash table, without loading it.
#pragma once

#include <string_view>

#include "elf/elf_image.h"

namespace sayhello::internal {

// Whether a lookup of name without a version (as dlsym makes one) finds a
// definition in the library: through DT_GNU_HASH, or DT_HASH where it has
// none. Meant for a library that passed the loading checks; one whose tables
// do not hold what they should defines nothing.
bool DefinesSymbol(const ElfImage& image, std::string_view name);

}  // namespace sayhello::internal
