/*
 * Turns a system call's number and its seccomp audit architecture into libseccomp's name for it,
 * or a numbered fallback.
 */
#include "sandbox/system_call_name.h"

#include <cstdlib>
#include <memory>

#include <seccomp.h>

namespace sayhello::internal {

std::string SystemCallName(int number, std::uint32_t arch) {
  const std::unique_ptr<char, decltype(&std::free)> name(seccomp_syscall_resolve_num_arch(arch, number), &std::free);
  if (name == nullptr) return "system call " + std::to_string(number);
  return name.get();
}

}  // namespace sayhello::internal
