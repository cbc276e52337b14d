// The trusted keys a command is given (--trusted-key=FILE, repeatable), for
// both commands.
#pragma once

#include <sayhello/trusted_key.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace sayhello::internal {

// Reads each key file in files; for the first that cannot be read, prints
// "PROGRAM: cannot read trusted key 'FILE': CAUSE" on standard error and
// gives none, as the command cannot do what it was asked.
inline std::optional<std::vector<TrustedKey>> ReadTrustedKeyFiles(const char* program,
                                                                  const std::vector<std::string>& files) {
  std::vector<TrustedKey> keys;
  for (const std::string& file : files) {
    auto key = ReadTrustedKey(file);
    if (!key) {
      std::fprintf(stderr, "%s: %s\n", program, key.error().c_str());
      return std::nullopt;
    }
    keys.push_back(*key);
  }
  return keys;
}

}  // namespace sayhello::internal
