#include "loading/demangled_name.h"

#include <cstdlib>
#include <memory>

#include <cxxabi.h>

namespace sayhello::internal {

std::string DemangledName(const std::string& symbol) {
  // Only names in the C++ ABI's form: the demangler also reads a plain name
  // as a type ("f" as "float"). A module's names are its author's to choose,
  // so a very long one is shown as it is rather than given to the demangler,
  // whose work grows with what the name refers back to.
  constexpr std::size_t kMaxDemangled = 4096;
  if (!symbol.starts_with("_Z") || symbol.size() > kMaxDemangled) return symbol;
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                                         &std::free);
  return status == 0 && name != nullptr ? std::string(name.get()) : symbol;
}

}  // namespace sayhello::internal
