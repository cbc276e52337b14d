// Test support: confining the calling process to the system calls a seccomp
// filter allows, to show what a piece of code does or does not ask of the
// kernel. The filter's other calls kill the process with SIGSYS.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <span>

namespace sayhello::testing {

// Installs the filter for the calling process and every process it starts.
// False if this kernel cannot: the test then has nothing to show.
inline bool FilterSystemCalls(std::span<sock_filter> filter) {
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace sayhello::testing
