// The name of a system call, for the message of a sandboxed module that made
// a forbidden one.
#pragma once

#include <cstdint>
#include <string>

namespace sayhello::internal {

// "openat" for openat's number on x86-64 (arch: the seccomp audit architecture
// the call was made through); "system call N" where libseccomp knows no name
// for it.
std::string SystemCallName(int number, std::uint32_t arch);

}  // namespace sayhello::internal
