// What the loader and its isolation helper agree on.
//
// The loader starts the helper in a process group of its own, with the
// module's checked bytes as descriptor 3, the answer pipe as descriptor 4 and
// the checked libraries to load before the module as descriptors 5, 6, ...;
// its arguments are the time limit in milliseconds and, for each library in
// that order, the name the module needs it by. The helper loads the module in
// a child process of its own, waits for that child within the time limit,
// ends every process the child started and answers, in one write, how loading
// ended. It never opens or reads the module's file itself. Its own exit status
// does not matter, so a host that reaps every child cannot lose the answer.
#pragma once

namespace sayhello::internal {

inline constexpr int kHelperModuleFd = 3;
inline constexpr int kHelperAnswerFd = 4;
inline constexpr int kHelperFirstLibraryFd = 5;

// The answers: one of these, followed by the dynamic loader's message for
// kRefused and by a number for kSignal and kStatus.
inline constexpr char kLoaded[] = "loaded";
inline constexpr char kRefused[] = "refused: ";
inline constexpr char kSignal[] = "signal ";
inline constexpr char kStatus[] = "status ";
inline constexpr char kTimeout[] = "timeout";

}  // namespace sayhello::internal
