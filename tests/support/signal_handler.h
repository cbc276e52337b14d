// Test support: installing a signal handler.
#pragma once

#include <csignal>

namespace sayhello::testing {

// Installs handler for signal, with flags (SA_RESTART: interrupted system
// calls resume) and no signal blocked while it runs; returns the action it
// replaced.
inline struct sigaction InstallHandler(int signal, void (*handler)(int), int flags = SA_RESTART) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, &previous);
  return previous;
}

}  // namespace sayhello::testing
