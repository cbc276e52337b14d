// What the project's commands print beside their work: the --version text,
// and standard output flushed with its failure reported.
#pragma once

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

// The --version text of a command built with SAYHELLO_VERSION defined.
#define SAYHELLO_VERSION_TEXT(program)                    \
  program " (SayHello) " SAYHELLO_VERSION                 \
          "\n"                                            \
          "Copyright (c) 2026 the SayHello developers.\n" \
          "License: MIT <https://opensource.org/licenses/MIT>.\n"

namespace sayhello::internal {

// Flushes standard output. A failure (a full disk, a closed pipe) is reported
// on standard error as "PROGRAM: cannot write WHAT: CAUSE", since output lost
// must not look like success.
inline bool FlushedStandardOutput(const char* program, const char* what) {
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return true;
  const std::string reason = std::generic_category().message(errno);
  std::fprintf(stderr, "%s: cannot write %s: %s\n", program, what, reason.c_str());
  return false;
}

}  // namespace sayhello::internal
