// The sandbox helper's side (see sandbox_protocol.h): the supervisor, which
// the loader starts, and the sandboxed process it forks, which loads the
// module confined and answers calls on the channel.
#pragma once

namespace sayhello::internal {

// Runs the helper in its sandbox mode with the given arguments; gives the
// helper's exit status.
int RunSandboxHelper(int argc, char** argv);

}  // namespace sayhello::internal
