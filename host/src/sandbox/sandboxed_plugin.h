// The SayHello a host gets for a sandboxed module: an object of the loader's
// whose CallMe sends the name to the module's helper process and returns the
// module's answer.
#pragma once

#include <sayhello/say_hello.h>

#include <memory>
#include <utility>

#include "sandbox/sandbox_process.h"

namespace sayhello::internal {

// A SayHello has no fields, and its virtual table and type information are
// emitted only where its one virtual function, CallMe, is defined: in each
// module, for the module's own objects. So the loader defines SayHello::CallMe
// too (sandboxed_plugin.cpp), for its own objects, and gets a virtual table
// and type information of its own; loader.map keeps all three out of the
// library's exports, so no module binds to them and the loader's bind to no
// module's. The loader makes no SayHello but this one, so its CallMe finds
// the helper by a downcast.
class SandboxedPlugin final : public SayHello {
 public:
  explicit SandboxedPlugin(std::unique_ptr<SandboxProcess> process) noexcept : process_(std::move(process)) {}

  SandboxProcess& process() const noexcept { return *process_; }

 private:
  std::unique_ptr<SandboxProcess> process_;
};

}  // namespace sayhello::internal
