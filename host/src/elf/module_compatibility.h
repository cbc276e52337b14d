// What a module must have been built with to be usable by this host: the
// say_hello.h version and the C++ runtime ABI. The loader is compiled with
// the same standard library and string layout as any host that links it
// (std::string crosses its interface), so its own view is the host's.
#pragma once

#include <sayhello/say_hello.h>

#include <cstdint>
#include <string_view>

namespace sayhello::internal {

struct ModuleCompatibility {
  std::uint32_t api_version;     // SAYHELLO_API_VERSION
  std::string_view runtime_abi;  // SAYHELLO_CXX_RUNTIME_ABI
};

inline constexpr ModuleCompatibility kThisHost{SAYHELLO_API_VERSION, SAYHELLO_CXX_RUNTIME_ABI};

}  // namespace sayhello::internal
