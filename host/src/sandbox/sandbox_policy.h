// What a sandboxed module may ask of the kernel: a seccomp filter, made with
// libseccomp, that allows what answering calls needs and traps every other
// system call (SIGSYS, which the sandboxed process reports by the call's
// number). Compiled into the sandbox auditor, which installs it.
#pragma once

#include <sys/types.h>

namespace sayhello::internal::sandbox {

// Sets no-new-privileges and confines the calling process, all its threads,
// to the policy: for good, and for every process it could start. self is its
// process id: the one process it may send signals to. Gives 0, or a negative
// error number with the step that failed in *step.
int Confine(pid_t self, const char** step) noexcept;

}  // namespace sayhello::internal::sandbox
