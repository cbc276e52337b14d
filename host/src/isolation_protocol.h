// What the loader and its isolation helper agree on.
//
// The loader starts the helper with the module's checked, open file as
// descriptor 3 and the answer pipe as descriptor 4; its arguments are the
// module's real path and the time limit in milliseconds. The helper loads the
// module in a child process of its own, waits for that child within the time
// limit and answers, in one write, how loading ended. Its own exit status
// does not matter, so a host that reaps every child cannot lose the answer.
#pragma once

namespace sayhello::internal {

inline constexpr int kHelperModuleFd = 3;
inline constexpr int kHelperAnswerFd = 4;

// The answers: one of these, followed by the dynamic loader's message for
// kRefused and by a number for kSignal and kStatus.
inline constexpr char kLoaded[] = "loaded";
inline constexpr char kRefused[] = "refused: ";
inline constexpr char kSignal[] = "signal ";
inline constexpr char kStatus[] = "status ";
inline constexpr char kTimeout[] = "timeout";

}  // namespace sayhello::internal
