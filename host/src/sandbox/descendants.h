// Ending every process a process started, for the supervisor: what a module
// starts must not outlive its process. Only the C library: the supervisor
// links no C++ runtime.
#pragma once

#include <sys/types.h>

namespace sayhello::internal {

// Kills the process group group and every child of the calling process, and
// reaps them, until none is left: with the caller a child subreaper
// (PR_SET_CHILD_SUBREAPER), every process its children started comes to it
// once orphaned, so none is left when this returns. Children are found in
// /proc; where it cannot be read, those that left the group are left too.
void EndDescendants(pid_t group);

}  // namespace sayhello::internal
