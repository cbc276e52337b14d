// The contract between a host and a SayHello module.
//
// A module exports exactly one symbol, SayHelloPlugin: the one instance of
// SayHello. A host obtains a reference to it through the loader
// (sayhello/module_loader.h) and calls CallMe on it. The call goes through the
// object's virtual table, so the host needs no other symbol of the module.
//
//   auto loaded = sayhello::LoadModule("lib/sayhello/plugin.so");
//   if (!loaded) { report(loaded.error()); return; }
//   std::string answer = loaded->plugin().CallMe("World");
#pragma once

#include <string>
#include <string_view>

// Bumped whenever SayHello changes in a way that breaks modules built against
// an earlier version. The loader refuses a module built for another version.
#define SAYHELLO_API_VERSION 1

// The C++ runtime ABI this translation unit is compiled for. CallMe passes a
// std::string across the module boundary, so host and module must agree on the
// standard library and on its string layout.
#if defined(_LIBCPP_VERSION)
#define SAYHELLO_CXX_RUNTIME_ABI_STR2(x) #x
#define SAYHELLO_CXX_RUNTIME_ABI_STR(x) SAYHELLO_CXX_RUNTIME_ABI_STR2(x)
#define SAYHELLO_CXX_RUNTIME_ABI "libc++ abi " SAYHELLO_CXX_RUNTIME_ABI_STR(_LIBCPP_ABI_VERSION)
#elif defined(__GLIBCXX__) && _GLIBCXX_USE_CXX11_ABI
#define SAYHELLO_CXX_RUNTIME_ABI "libstdc++ cxx11 strings"
#elif defined(__GLIBCXX__)
#define SAYHELLO_CXX_RUNTIME_ABI "libstdc++ copy-on-write strings"
#else
#error "unknown C++ standard library: teach say_hello.h its ABI name"
#endif

// The greeter. It holds no state; every instance behaves the same.
// Default visibility: a module compiled with hidden visibility would otherwise
// hide SayHelloPlugin along with its type.
class __attribute__((visibility("default"))) SayHello {
 public:
  constexpr SayHello() noexcept = default;
  SayHello(const SayHello&) = delete;
  SayHello& operator=(const SayHello&) = delete;

  // Logs one line, "hello " and name joined by a blank, through the process
  // logger, and returns "I am plugin". Any bytes are allowed in name. Safe to
  // call from any number of threads at once; never fails.
  virtual std::string CallMe(std::string_view name) const noexcept;
};

namespace sayhello {

// The name under which a module exports its SayHello instance.
inline constexpr char kPluginSymbol[] = "SayHelloPlugin";

}  // namespace sayhello
