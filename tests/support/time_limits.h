// Test support: the time limits of tests that pass however busy the machine
// running them is. Tests wait for states, not for fixed times: a limit is
// either one that only a failing test reaches, or, for a module that hangs on
// purpose, short but scaled from what this machine takes now.
#pragma once

#include <chrono>
#include <string>

namespace sayhello::testing {

// Far past any healthy run on any machine: the deadline of a child process or
// of a wait that only a hung test reaches, and the loader's time limits where
// a test is not about them.
inline constexpr std::chrono::milliseconds kUnreachable = std::chrono::minutes(10);

// The time limit for a module that hangs on purpose: kShortest, or, where
// this machine is so busy that healthy work of the same kind took a tenth of
// that or more (measured, just before, in the same test), ten times that
// work's time in whole seconds; so that the limit ends the hang, never the
// work before it.
inline std::chrono::milliseconds HangLimit(std::chrono::steady_clock::duration measured) {
  constexpr std::chrono::milliseconds kShortest(300);
  constexpr int kMargin = 10;
  if (measured * kMargin <= kShortest) return kShortest;
  return std::chrono::ceil<std::chrono::seconds>(measured * kMargin);
}

// A limit as the loader's messages give it: "300 ms", "2 s".
inline std::string LimitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace sayhello::testing
