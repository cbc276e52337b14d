#include "sandbox/sandboxed_plugin.h"

// The loader's own SayHello::CallMe: see sandboxed_plugin.h. Modules define
// theirs for their objects; this one serves only the loader's.
std::string SayHello::CallMe(std::string_view name) const noexcept {
  return static_cast<const sayhello::internal::SandboxedPlugin&>(*this).process().Call(name);
}
