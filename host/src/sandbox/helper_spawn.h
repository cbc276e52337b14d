// Starting the loader's helper program (sayhello-load-helper), for isolation
// and for the sandbox, and the words for how a helper's child ended.
#pragma once

#include <sayhello/result.h>

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "system/descriptor.h"

namespace sayhello::internal {

// The file `name` of the helper's folder (libexec/sayhello/ of the tree the
// loader library lies in), resolved, once it is known that nobody but root or
// this user can have put it there. Fails with "cannot start the isolation
// helper PATH: WHY".
Result<std::string> TrustedHelperFile(const std::string& name);

// The helper program itself.
Result<std::string> TrustedHelper();

// A descriptor of this process to place in the helper as `target`.
struct Placement {
  int source;
  int target;
};

// Starts program with argv and environment in a process group of its own,
// with the placements made (each source's number must lie above every
// target), /dev/null as 0, 1 and 2, nothing else open, no signal blocked and
// every signal at its default. Fails with the reason.
Result<pid_t> SpawnHelper(const std::string& program, const std::vector<std::string>& arguments,
                          const std::vector<Placement>& placements, char* const* environment);

// Copies of fds numbered above `above`, closed on exec, to place in a helper:
// the sources of placements never overwrite one another.
Result<std::vector<Descriptor>> CopiesAbove(const std::vector<int>& fds, int above);

// "10 s", or "300 ms" where the limit is not whole seconds.
std::string DurationText(std::chrono::milliseconds limit);

// "SIGSEGV", or "signal N" for a number without a name.
std::string SignalName(int signal);

}  // namespace sayhello::internal
